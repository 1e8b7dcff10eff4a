// The query planner against its own alternatives, on one store of N nodes (default 1,000,000; the first
// argument overrides it) with 4-d vectors and payloads {uid (unique), city ("c0".."c999"), flag (bool),
// age (0..99), tier (0..9, no index)}; hash indexes on uid and city, bitmap on flag and city, ordered on
// age, composite on (city, age).
//
// 1. FIND filters: the chosen plan end to end (plan_filter, then every candidate's payload tested with
//    Filter::matches, as the FIND executor does) against each forced alternative that applies (the full
//    scan; each single index able to answer, asked directly). Goal: the chosen plan within 1.5x of the
//    best, and on the selective filters an index plan at least 20x faster than the scan.
// 2. WHERE stages over 100, 10,000 and 100,000 rows with a selective (city) and a non-selective (flag)
//    equality: the optimizer's pick (the index pre-filter `PropertyIndexFilter` then the predicate, or the
//    payload scan) against the other. Goal: within 2x of the better, or under 1 ms.
// 3. optimize_pipeline of a five-stage query with two composite indexes: the first call (statistics
//    computed) and repeated calls (served from the store's caches).
// Times are the best of 5 interleaved rounds (each the mean of enough runs to last 2 ms), in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "filter.hpp"
#include "json.hpp"
#include "query/ops/node_set.hpp"
#include "query/ops/pipeline.hpp"
#include "query/ops/property_index_filter.hpp"
#include "query/plan/cascades.hpp"
#include "query/plan/planner.hpp"
#include "query/uql/parser.hpp"
#include "storage/memtable.hpp"

using namespace vizodozav;

namespace {

using Clock = std::chrono::steady_clock;
using Ids = std::vector<std::uint64_t>;
using Table = MemTable<float>;
constexpr int ROUNDS = 5;

// The mean time of one run over enough repetitions to last at least 2 ms (so that microsecond runs are
// measured above the clock's noise); `reps` is found on the first call.
double timed(const std::function<std::size_t()>& run, int& reps, std::size_t* result) {
  if (reps == 0) {
    (void)run();  // warm-up
    const auto c0 = Clock::now();
    (void)run();
    const double once = std::chrono::duration<double, std::milli>(Clock::now() - c0).count();
    reps = once >= 2.0 ? 1 : static_cast<int>(std::min(100000.0, 2.0 / std::max(once, 1e-6)));
  }
  std::size_t r = 0;
  const auto t0 = Clock::now();
  for (int k = 0; k < reps; ++k) r = run();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / reps;
  if (result) *result = r;
  return ms;
}

// The best of ROUNDS timings of each run, the runs taking turns within every round, so that a burst of
// load on the shared machine falls on all of them alike.
std::vector<double> best_ms_interleaved(const std::vector<std::function<std::size_t()>>& runs,
                                        std::vector<std::size_t>* results = nullptr) {
  std::vector<double> best(runs.size(), 1e300);
  std::vector<int> reps(runs.size(), 0);
  if (results) results->assign(runs.size(), 0);
  for (int round = 0; round < ROUNDS; ++round) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      best[i] = std::min(best[i], timed(runs[i], reps[i], results ? &(*results)[i] : nullptr));
    }
  }
  return best;
}

double best_ms(const std::function<std::size_t()>& run, std::size_t* result = nullptr) {
  std::vector<std::size_t> r;
  const double ms = best_ms_interleaved({run}, &r).front();
  if (result) *result = r.front();
  return ms;
}

Table build_store(std::uint64_t n) {
  Table t(4);
  std::mt19937_64 rng(7);
  const std::vector<float> v = {1.0f, 0.5f, 0.25f, 0.125f};
  for (std::uint64_t id = 1; id <= n; ++id) {
    Json p = Json::object();
    p["uid"] = id;
    p["city"] = "c" + std::to_string(rng() % 1000);
    p["flag"] = (rng() & 1) != 0;
    p["age"] = static_cast<std::uint64_t>(rng() % 100);
    p["tier"] = static_cast<std::uint64_t>(rng() % 10);
    if (!t.insert_with_id(id, v, std::move(p))) std::abort();
  }
  auto& r = t.property_indexes;
  const auto src = t.payload_source();
  if (!r.register_hash("uid", src) || !r.register_hash("city", src) || !r.register_bitmap("flag", src) ||
      !r.register_bitmap("city", src) || !r.register_ordered("age", src))
    std::abort();
  const std::vector<std::string> comp = {"city", "age"};
  if (!r.register_composite(comp, src)) std::abort();
  for (const auto& [id, e] : t.payloads) (void)e.get();  // parsed once, as after the first query
  return t;
}

// Candidates tested against the filter, as the FIND executor does.
std::size_t test_all(const Table& t, const Filter& f, const Ids& candidates) {
  std::size_t n = 0;
  for (std::uint64_t id : candidates) {
    const Json* p = t.get_payload(id);
    if (p && f.matches(*p)) ++n;
  }
  return n;
}

struct Alternative {
  const char* name;
  std::function<Ids()> candidates;
};

void find_filters(const Table& t) {
  const auto& reg = t.property_indexes;
  const auto scan = Alternative{"full scan", [&] { return t.all_node_ids(); }};
  auto hash = [&](const char* f, Json v) {
    return Alternative{"hash", [&reg, f, v] { return *reg.lookup(f, v); }};
  };
  auto bitmap = [&](const char* f, Json v) {
    return Alternative{"bitmap", [&reg, f, v] { return *reg.bitmap_lookup(f, v); }};
  };
  auto ordered = [&](const char* f, double lower) {
    return Alternative{"ordered", [&reg, f, lower] {
                         return *reg.range_lookup(f, RangeOrdering::Greater, true, Json(lower), false, std::nullopt);
                       }};
  };
  const struct {
    const char* text;
    bool selective;
    std::vector<Alternative> alternatives;
  } cases[] = {
      {R"({"uid":123456})", true, {scan, hash("uid", Json(123456u))}},
      {R"({"city":"c7"})", true, {scan, hash("city", Json("c7")), bitmap("city", Json("c7"))}},
      {R"({"city":"c7","age":{"$gte":90}})",
       true,
       {scan,
        Alternative{"composite",
                    [&reg] {
                      const std::vector<std::pair<std::string, Json>> eq = {{"city", Json("c7")}};
                      return reg.composite_range_lookup(eq, "age", RangeOrdering::Greater, true, Json(90.0),
                                                        std::nullopt)
                          ->ids;
                    }},
        ordered("age", 90), hash("city", Json("c7")), bitmap("city", Json("c7"))}},
      {R"({"age":{"$gte":99}})", true, {scan, ordered("age", 99)}},
      {R"({"flag":true})", false, {scan, bitmap("flag", Json(true))}},
      {R"({"age":{"$gte":1}})", false, {scan, ordered("age", 1)}},
      {R"({"flag":{"$ne":true}})",
       false,
       {scan, Alternative{"bitmap complement",
                          [&] { return difference_sorted(t.all_node_ids(), *reg.bitmap_lookup("flag", Json(true))); }}}},
      {R"({"tier":3})", false, {scan}},
  };
  std::printf("\nFIND filters (%zu nodes): ms, best of %d\n", t.node_count(), ROUNDS);
  std::printf("%-36s %-28s %10s %10s %-18s %9s %9s %s\n", "filter", "chosen path", "chosen", "best alt",
              "best alt name", "vs best", "scan/idx", "goal");
  for (const auto& c : cases) {
    Json doc = Json::parse(c.text);
    json_normalize(doc);
    const Filter f = *Filter::from_json(doc);
    const std::string path = access_path_to_json(plan_filter(f, t).access_path)["kind"].get<std::string>();
    std::vector<std::function<std::size_t()>> runs;
    runs.push_back([&] {
      NodeAccessPlan p = plan_filter(f, t);
      return test_all(t, f, p.candidates);
    });
    for (const auto& a : c.alternatives) runs.push_back([&] { return test_all(t, f, a.candidates()); });
    std::vector<std::size_t> rows;
    const std::vector<double> ms = best_ms_interleaved(runs, &rows);
    const double chosen = ms[0];
    double best = 1e300, scan_ms = 0, best_index = 1e300;
    const char* best_name = "";
    for (std::size_t i = 0; i < c.alternatives.size(); ++i) {
      const auto& a = c.alternatives[i];
      if (rows[i + 1] != rows[0]) {
        std::printf("MISMATCH %s: %s gives %zu rows, chosen %zu\n", c.text, a.name, rows[i + 1], rows[0]);
      }
      if (std::string(a.name) == "full scan") {
        scan_ms = ms[i + 1];
      } else {
        best_index = std::min(best_index, ms[i + 1]);
      }
      if (ms[i + 1] < best) {
        best = ms[i + 1];
        best_name = a.name;
      }
    }
    const double ratio = chosen / best;
    const bool ok_ratio = ratio <= 1.5;
    const bool ok_index = !c.selective || scan_ms / std::min(best_index, chosen) >= 20.0;
    char speedup[32] = "-";
    if (c.selective) std::snprintf(speedup, sizeof speedup, "%.0fx", scan_ms / std::min(best_index, chosen));
    std::printf("%-36s %-28s %10.3f %10.3f %-18s %8.2fx %9s %s\n", c.text, path.c_str(), chosen, best, best_name,
                ratio, speedup, ok_ratio && ok_index ? "met" : "MISSED");
  }
}

// The rows of a WHERE stage: `rows` ids drawn from the store, ascending.
NodeSet sample_rows(const Table& t, std::size_t rows) {
  Ids all = t.all_node_ids();
  std::mt19937_64 rng(rows);
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(std::min(rows, all.size()));
  return NodeSet::from_ids(std::move(all));
}

std::size_t predicate_pass(const Table& t, const NodeSet& rows, const char* field, const Json& value) {
  std::size_t kept = 0;
  for (const NodeRow& r : rows.rows) {
    const Json* p = t.get_payload(r.id);
    if (!p || !p->is_object()) continue;
    auto it = p->find(field);
    if (it != p->end() && json_equal(*it, value)) ++kept;
  }
  return kept;
}

void where_stages(const Table& t) {
  std::printf("\nWHERE stages: ms, best of %d\n", ROUNDS);
  std::printf("%-9s %8s %-26s %12s %12s %8s %s\n", "field", "rows", "optimizer pick", "index+pred",
              "payload scan", "pick/best", "goal");
  const struct {
    const char* field;
    Json value;
    const char* literal;
  } preds[] = {{"city", Json("c7"), "'c7'"}, {"flag", Json(true), "true"}};
  for (const auto& pr : preds) {
    for (std::size_t rows : {std::size_t(100), std::size_t(10000), std::size_t(100000)}) {
      const NodeSet input = sample_rows(t, rows);
      const std::string text = "SEARCH VECTOR [1.0, 0.0, 0.0, 0.0] TOP " + std::to_string(rows) +
                               " WITH _ AS n WHERE n." + pr.field + " == " + pr.literal + " RETURN n";
      const auto q = uql::parse_uql(text);
      if (!q) std::abort();
      const cascades::CascadesPlan plan = cascades::optimize_pipeline(*q, t, CascadesBudget{});
      const cascades::PhysicalOperator pick = plan.stages.at(2).op;
      const bool pick_index = pick != cascades::PhysicalOperator::PayloadFilterScan &&
                              pick != cascades::PhysicalOperator::ScalarFilter;
      // The lookup kind the executor lowers each pick to; for the scan pick, the field's own index.
      std::uint8_t kind = pr.field == std::string("city") ? 0 : 3;
      switch (pick) {
        case cascades::PhysicalOperator::PropertyHashLookup: kind = 0; break;
        case cascades::PhysicalOperator::PropertyOrderedLookup: kind = 1; break;
        case cascades::PhysicalOperator::PropertyCompositeLookup: kind = 2; break;
        case cascades::PhysicalOperator::PropertyBitmapLookup: kind = 3; break;
        case cascades::PhysicalOperator::PropertyIndexIntersection: kind = 4; break;
        default: break;
      }
      // The pipeline moves its rows into the operator; the copy each run makes here is timed alone and
      // taken off.
      // Each run is timed on its own, clock to clock; the index side gets a fresh copy of the rows before
      // its clock starts (the pipeline moves its rows into the operator, it does not copy them).
      std::size_t a = 0, b = 0;
      auto index_run = [&] {
        NodeSet rows = input;
        const auto t0 = Clock::now();
        PipelineContext<float> ctx(t);
        PropertyIndexFilter<float> pre({{pr.field, pr.value}}, kind);
        auto narrowed = pre.apply(std::move(rows), ctx);
        if (!narrowed) std::abort();
        a = predicate_pass(t, *narrowed, pr.field, pr.value);
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      };
      auto scan_run = [&] {
        const auto t0 = Clock::now();
        b = predicate_pass(t, input, pr.field, pr.value);
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      };
      const int reps = rows >= 10000 ? 3 : 200;
      double index_ms = 1e300, scan_ms = 1e300;
      for (int round = 0; round < ROUNDS; ++round) {
        double ti = 0, ts = 0;
        for (int k = 0; k < reps; ++k) ti += index_run();
        for (int k = 0; k < reps; ++k) ts += scan_run();
        index_ms = std::min(index_ms, ti / reps);
        scan_ms = std::min(scan_ms, ts / reps);
      }
      if (a != b) std::printf("MISMATCH %s over %zu rows: %zu vs %zu\n", pr.field, rows, a, b);
      const double picked = pick_index ? index_ms : scan_ms;
      const double ratio = picked / std::min(index_ms, scan_ms);
      std::printf("%-9s %8zu %-26s %12.3f %12.3f %7.2fx %s\n", pr.field, rows, cascades::physical_operator_name(pick),
                  index_ms, scan_ms, ratio, ratio <= 2.0 || picked < 1.0 ? "met" : "MISSED");
    }
  }
}

void optimizer_calls(Table& t) {
  const std::vector<std::string> second = {"flag", "tier"};
  if (!t.property_indexes.register_composite(second, t.payload_source())) std::abort();
  const auto q = uql::parse_uql(
      "FIND {city: 'c7'} WITH _ AS a EXPAND a OUTGOING [*1..2] AS b WHERE b.age > 50 AND b.city == 'c7' "
      "WITH b AS c WHERE c.flag == true AND c.tier == 3 RETURN c");
  if (!q) std::abort();
  // What the first call pays for, each measured on fresh caches.
  t.mark_changed(false);
  auto s0 = Clock::now();
  (void)t.graph_stats();
  const double graph_ms = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
  s0 = Clock::now();
  (void)t.column_pair_stats();
  const double pair_ms = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
  t.mark_changed(false);  // fresh statistics for the first call
  const auto t0 = Clock::now();
  const cascades::CascadesPlan first = cascades::optimize_pipeline(*q, t, CascadesBudget{});
  const auto t1 = Clock::now();
  const double first_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  const double repeat_ms =
      best_ms([&] { return cascades::optimize_pipeline(*q, t, CascadesBudget{}).stages.size(); });
  std::printf("\noptimize_pipeline, five stages, two composite indexes: first %.3f ms (graph statistics %.3f ms, "
              "pair statistics %.3f ms), repeated %.3f ms (%zu planned stages, status %s)\n",
              first_ms, graph_ms, pair_ms, repeat_ms, first.stages.size(),
              cascades::optimization_status_to_json(first.status).get<std::string>().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const auto t0 = Clock::now();
  Table t = build_store(n);
  std::printf("store of %llu nodes built in %.1f s\n", static_cast<unsigned long long>(n),
              std::chrono::duration<double>(Clock::now() - t0).count());
  find_filters(t);
  where_stages(t);
  optimizer_calls(t);
  return 0;
}
