/*
 * Evaluates query expressions and predicates over bound nodes with one template walk, `eval_expr`
 * and `eval_pred`, that leaves two questions to an environment type: the value of v.f and the
 * payload a document filter tests. Three environments answer them: `SlotEnv` reads a search's
 * binding slots, `SingleEnv` reads one node whatever the variable, and `RowEnv` reads a finished
 * binding row. Each public function pairs the walk with one environment, and `extract_order_key`
 * is compiled for the float, f16 and 64-bit integer element types.
 */
#include "query/exec/eval.hpp"

#include <nlohmann/json.hpp>

#include "f16.hpp"

namespace vizodozav::exec {

namespace {

using uql::Predicate;
using uql::UqlExpr;

// The shared walk; `Env` supplies property values and the document-filter subject.
template <class Env>
RuntimeValue eval_expr(const UqlExpr& expr, const Env& env) {
  // Each case evaluates its children before combining them, so the recursion is as deep as the
  // tree.
  switch (expr.kind()) {
    case UqlExpr::Kind::Literal:
      return literal_value(expr.get_if<UqlExpr::Literal>()->value);
    case UqlExpr::Kind::Binary: {
      const auto& b = *expr.get_if<UqlExpr::Binary>();
      // Both operands are computed, left first, before the operator sees them, so a Null operand
      // reaches `eval_binary` rather than stopping the walk.
      RuntimeValue l = eval_expr(*b.left, env);
      RuntimeValue r = eval_expr(*b.right, env);
      return eval_binary(std::move(l), b.op, std::move(r));
    }
    case UqlExpr::Kind::Coalesce:
      // Returns the first non-Null argument and evaluates none after it: for coalesce(n.a, n.b, 0)
      // with n.a Null and n.b 3 the result is 3. With no arguments, or all Null, the result is
      // Null.
      for (const auto& arg : expr.get_if<UqlExpr::Coalesce>()->args) {
        RuntimeValue v = eval_expr(arg, env);
        if (!is_null(v)) return v;
      }
      return NullValue{};
    case UqlExpr::Kind::IsNull: {
      const auto& n = *expr.get_if<UqlExpr::IsNull>();
      // The result is a boolean value, and `negated` flips it: x IS NOT NULL on 5 gives false !=
      // true, which is true.
      return is_null(eval_expr(*n.expr, env)) != n.negated;
    }
    case UqlExpr::Kind::Property: {
      const auto& p = *expr.get_if<UqlExpr::Property>();
      return env.property(p.var, p.field);
    }
    default:  // bare variables, parameters and the graph functions have no value over bound nodes
      return NullValue{};
  }
}

template <class Env>
bool eval_pred(const Predicate& pred, const Env& env) {
  switch (pred.kind()) {
    case Predicate::Kind::Compare: {
      const auto& c = *pred.get_if<Predicate::Compare>();
      RuntimeValue l = eval_expr(c.left, env);
      RuntimeValue r = eval_expr(c.right, env);
      return compare_runtime(l, c.op, r);
    }
    case Predicate::Kind::And: {
      const auto& a = *pred.get_if<Predicate::And>();
      // `&&` and `||` short-circuit, so the right side runs only when the left does not already
      // decide the result.
      return eval_pred(*a.left, env) && eval_pred(*a.right, env);
    }
    case Predicate::Kind::Or: {
      const auto& o = *pred.get_if<Predicate::Or>();
      return eval_pred(*o.left, env) || eval_pred(*o.right, env);
    }
    case Predicate::Kind::Not:
      return !eval_pred(*pred.get_if<Predicate::Not>()->inner, env);
    case Predicate::Kind::DocFilter: {
      const auto& d = *pred.get_if<Predicate::DocFilter>();
      const Json* payload = env.filter_subject(d.var);
      // A missing subject makes the filter false, matching the rule that a predicate that cannot
      // be decided is false.
      return payload != nullptr && d.filter.matches(*payload);
    }
  }
  // Reached only by a predicate kind outside the cases above.
  return false;
}

struct SlotEnv {
  const BindingEnv& env;
  const GraphView& store;

  RuntimeValue property(const std::string& var, const std::string& field) const {
    // A slot holding 0 means the variable is not bound, so the property is Null.
    const std::uint64_t id = env.bound(var);
    if (id == 0) return NullValue{};
    // "id" comes from the binding itself, so a payload member named "id" is never read.
    if (field == "id") return id_value(id);
    return payload_field(store.payload(id), field);
  }
  const Json* filter_subject(const std::optional<std::string>& var) const {
    std::uint64_t id = 0;
    if (var) {
      id = env.bound(*var);
    } else {
      // With no variable named, the subject is the first non-zero slot in slot order; if every
      // slot is 0 there is none.
      for (std::uint64_t s : env.slots) {
        if (s != 0) {
          id = s;
          break;
        }
      }
    }
    return id == 0 ? nullptr : store.payload(id);
  }
};

struct SingleEnv {
  std::uint64_t node;
  const GraphView& store;

  // The variable name is ignored: every v.f reads the one node.
  RuntimeValue property(const std::string&, const std::string& field) const {
    if (field == "id") return id_value(node);
    return payload_field(store.payload(node), field);
  }
  const Json* filter_subject(const std::optional<std::string>&) const { return store.payload(node); }
};

template <class T>
struct RowEnv {
  const BindingRow<T>& row;

  RuntimeValue property(const std::string& var, const std::string& field) const {
    auto it = row.find(var);
    // A variable missing from the row falls back to the row's "_" binding.
    if (it == row.end()) it = row.find("_");
    // A binding whose reference is empty gives Null, as an unbound variable does.
    if (it == row.end() || !it->second) return NullValue{};
    if (field == "id") return id_value(it->second->id);
    return payload_field(&it->second->payload, field);
  }
  // Rows carry no filter subject, so a document filter over a `RowEnv` is always false.
  const Json* filter_subject(const std::optional<std::string>&) const { return nullptr; }
};

}  // namespace

RuntimeValue literal_value(const uql::UqlLiteral& lit) {
  return std::visit(
      [](const auto& x) -> RuntimeValue {
        using X = std::decay_t<decltype(x)>;
        // Only the null alternative needs mapping; every other literal alternative is returned and
        // converted into a `RuntimeValue` as it is.
        if constexpr (std::is_same_v<X, uql::UqlNull>) {
          return NullValue{};
        } else {
          return x;
        }
      },
      lit);
}

RuntimeValue eval_uql_expr(const uql::UqlExpr& expr, const BindingEnv& env, const GraphView& store) {
  return eval_expr(expr, SlotEnv{env, store});
}

bool eval_predicate_env(const uql::Predicate& pred, const BindingEnv& env, const GraphView& store) {
  return eval_pred(pred, SlotEnv{env, store});
}

RuntimeValue eval_uql_expr_single(const uql::UqlExpr& expr, std::uint64_t node, const GraphView& store) {
  return eval_expr(expr, SingleEnv{node, store});
}

bool eval_predicate_single(const uql::Predicate& pred, std::uint64_t node, const GraphView& store) {
  return eval_pred(pred, SingleEnv{node, store});
}

template <class T>
RuntimeValue extract_order_key(const uql::UqlExpr& expr, const BindingRow<T>& row) {
  return eval_expr(expr, RowEnv<T>{row});
}

template RuntimeValue extract_order_key<float>(const uql::UqlExpr&, const BindingRow<float>&);
template RuntimeValue extract_order_key<f16>(const uql::UqlExpr&, const BindingRow<f16>&);
template RuntimeValue extract_order_key<std::uint64_t>(const uql::UqlExpr&, const BindingRow<std::uint64_t>&);

}  // namespace vizodozav::exec
