// The pipeline stage list between a query's entry clause and its final WHERE / RANK / RETURN.
// Stages come in segments opened by WITH (or a bare AS); inside a segment each optional stage kind
// may appear once, in a fixed order. The stage words are identifiers matched ignoring ASCII case.
#include <array>

#include "query/uql/parser.hpp"
#include "query/uql/parser_internal.hpp"

namespace vizodozav::uql {

using detail::parse_error;

namespace {

// Pairs a spelling with the algorithm it selects. The spellings are lowercase because the
// identifier is lowercased before comparison, so PageRank and PAGERANK both match.
struct AlgorithmWord {
  std::string_view word;
  GraphAlgorithmKind kind;
};
constexpr std::array<AlgorithmWord, 6> ALGORITHMS = {{
    {"pagerank", GraphAlgorithmKind::PageRank},
    {"wcc", GraphAlgorithmKind::Wcc},
    {"degree", GraphAlgorithmKind::Degree},
    {"label_propagation", GraphAlgorithmKind::LabelPropagation},
    {"leiden", GraphAlgorithmKind::Leiden},
    {"sa_ppr", GraphAlgorithmKind::SaPpr},
}};

}  // namespace

// An item without AS keeps its own name only when it is a bare variable: WITH n gives the alias n,
// while WITH n.age without AS is an error.
ParseResult<std::vector<WithItem>> UqlParser::parse_with_items() {
  std::vector<WithItem> items;
  while (true) {
    UQL_TRY(expr, parse_expr());
    WithItem item;
    if (check(TokenKind::As)) {
      advance();
      UQL_TRY(alias, parse_ident());
      item.alias = std::move(alias);
    } else if (const auto* v = expr.get_if<UqlExpr::Variable>()) {
      item.alias = v->name;
    } else {
      return parse_error("WITH 标量表达式必须使用 AS 别名 (WITH scalar expression requires AS alias)");
    }
    item.expr = std::move(expr);
    items.push_back(std::move(item));
    if (!check(TokenKind::Comma)) break;
    advance();
  }
  return items;
}

// `AS alias` closing a stage.
ParseResult<std::string> UqlParser::parse_stage_alias() {
  // The stage alias is required; a stage that lacks AS fails here.
  UQL_TRY_VOID(expect(TokenKind::As));
  return parse_ident();
}

// Each pass opens one segment with a bare AS or a WITH, and any other token ends the list. A bare
// AS is followed straight by the next pass, so no optional stage can follow it without a WITH.
ParseResult<std::vector<PipelineStage>> UqlParser::parse_pipeline_stages() {
  std::vector<PipelineStage> stages;
  while (true) {
    if (check(TokenKind::As)) {
      advance();
      UQL_TRY(alias, parse_ident());
      stages.push_back(PipelineStage::With{{WithItem{std::move(alias), UqlExpr::variable("_")}}});
      continue;
    }
    if (!check(TokenKind::With)) return stages;
    advance();
    UQL_TRY(items, parse_with_items());
    // Each following stage kind is tried once, in this order. A stage written out of order ends
    // the list, and the query then fails where it expects its final clauses.
    stages.push_back(PipelineStage::With{std::move(items)});

    // 1. EXPAND v <clause> AS alias
    if (check(TokenKind::Expand)) {
      advance();
      PipelineStage::Expand st;
      UQL_TRY(var, parse_ident());
      st.var = std::move(var);
      UQL_TRY(clause, parse_expand_clause());
      st.clause = std::move(clause);
      UQL_TRY(alias, parse_stage_alias());
      st.alias = std::move(alias);
      stages.push_back(std::move(st));
    }
    // 2. <algorithm> v AS alias
    if (check(TokenKind::Ident)) {
      const std::string word = detail::ascii_lower(peek().text);
      for (const auto& a : ALGORITHMS) {
        if (word != a.word) continue;
        advance();
        PipelineStage::GraphAlgorithm st;
        st.algorithm = a.kind;
        UQL_TRY(var, parse_ident());
        st.var = std::move(var);
        UQL_TRY(alias, parse_stage_alias());
        st.alias = std::move(alias);
        stages.push_back(std::move(st));
        break;
      }
    }
    // 3. all_paths v TO [ids] DEPTH n PATHS m AGGREGATE word [LABELS [..]] [AVOID [..]] AS alias
    if (check_word("all_paths")) {
      advance();
      PipelineStage::AllPaths st;
      UQL_TRY(var, parse_ident());
      st.var = std::move(var);
      UQL_TRY_VOID(expect_ident_keyword("to"));
      UQL_TRY(targets, parse_u64_list());
      st.targets = std::move(targets);
      UQL_TRY_VOID(expect_ident_keyword("depth"));
      UQL_TRY(depth, parse_positive_int());
      st.max_depth = depth;
      UQL_TRY_VOID(expect_ident_keyword("paths"));
      UQL_TRY(paths, parse_positive_int());
      st.max_paths = paths;
      UQL_TRY_VOID(expect_ident_keyword("aggregate"));
      UQL_TRY(agg_word, parse_ident());
      const std::string agg = detail::ascii_lower(agg_word);
      // The aggregation word is compared in lowercase, and an unknown word is reported in that
      // lowercased spelling.
      if (agg == "max_product") {
        st.aggregate = PathAggregation::MaxProduct;
      } else if (agg == "sum_product") {
        st.aggregate = PathAggregation::SumProduct;
      } else if (agg == "average_weight") {
        st.aggregate = PathAggregation::AverageWeight;
      } else {
        return parse_error("未知路径聚合方式 " + agg + " (Unknown path aggregation " + agg + ")");
      }
      if (check_word("labels")) {
        advance();
        UQL_TRY(labels, parse_ident_list());
        st.labels = std::move(labels);
      }
      if (check_word("avoid")) {
        advance();
        UQL_TRY(avoid, parse_u64_list());
        st.avoid = std::move(avoid);
      }
      UQL_TRY(alias, parse_stage_alias());
      st.alias = std::move(alias);
      stages.push_back(std::move(st));
    }
    // 4. shortest_paths v TO [ids] [LABEL name] AS alias
    if (check_word("shortest_paths")) {
      advance();
      PipelineStage::ShortestPaths st;
      UQL_TRY(var, parse_ident());
      st.var = std::move(var);
      UQL_TRY_VOID(expect_ident_keyword("to"));
      UQL_TRY(targets, parse_u64_list());
      st.targets = std::move(targets);
      if (check_word("label")) {
        advance();
        UQL_TRY(label, parse_ident());
        st.label = std::move(label);
      }
      UQL_TRY(alias, parse_stage_alias());
      st.alias = std::move(alias);
      stages.push_back(std::move(st));
    }
    // 5. union | intersect | except v IDS [ids] AS alias
    if (check_word("union") || check_word("intersect") || check_word("except")) {
      PipelineStage::SetOp st;
      // The operation is chosen before advance because check_word looks at the current token.
      st.op = check_word("union")       ? SetOperation::Union
              : check_word("intersect") ? SetOperation::Intersect
                                        : SetOperation::Except;
      advance();
      UQL_TRY(var, parse_ident());
      st.var = std::move(var);
      UQL_TRY_VOID(expect_ident_keyword("ids"));
      UQL_TRY(ids, parse_u64_list());
      st.ids = std::move(ids);
      UQL_TRY(alias, parse_stage_alias());
      st.alias = std::move(alias);
      stages.push_back(std::move(st));
    }
    // 6. iterate v EXPAND <clause> TIMES n [FIXED] AS alias
    if (check_word("iterate")) {
      advance();
      PipelineStage::Iterate st;
      UQL_TRY(var, parse_ident());
      st.var = std::move(var);
      // Here EXPAND must be the EXPAND keyword token, not an identifier word.
      UQL_TRY_VOID(expect(TokenKind::Expand));
      UQL_TRY(clause, parse_expand_clause());
      st.clause = std::move(clause);
      UQL_TRY_VOID(expect_ident_keyword("times"));
      UQL_TRY(times, parse_positive_int());
      st.times = times;
      if (check_word("fixed")) {
        advance();
        st.fixed = true;
      }
      UQL_TRY(alias, parse_stage_alias());
      st.alias = std::move(alias);
      stages.push_back(std::move(st));
    }
    // 7. WHERE predicate
    if (check(TokenKind::Where)) {
      advance();
      UQL_TRY(predicate, parse_predicate());
      stages.push_back(PipelineStage::Where{std::move(predicate)});
    }
    // 8. RANK clause
    if (check(TokenKind::Rank)) {
      UQL_TRY(rank, parse_rank_clause());
      stages.push_back(PipelineStage::Rank{std::move(rank)});
    }
  }
}

}  // namespace vizodozav::uql
