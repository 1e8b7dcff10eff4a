// Predicate analysis and the fixed rewrite rules of the pipeline optimizer: questions about the syntax
// tree (does it use similarity scores, does it read only payload properties, which fields does it
// compare, is it a plain property = literal test, do later parts still need similarity) and the rule log
// over the stage list. Pure functions of the tree; nothing fails.
//
// The six rules and the stage pairs they look at ("past any With stages" = the next stage that is not
// a With):
//   eliminate_identity_with      a With stage; applied when it is `x AS x` (one item, variable = alias)
//   merge_adjacent_filters       a Where directly followed by a Where; always applied
//   push_filter_below_expand     an Expand, then (past With stages) a Where; never applied
//   rank_expand_commute          an Expand, then (past With stages) a Rank; never applied
//   retain_filter_before_expand  a Where, then (past With stages) an Expand; applied when property-only
//   retain_rank_before_expand    a Rank, then (past With stages) an Expand; always applied
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"
#include "query/plan/cascades_plan.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav::cascades {

// Rule names.
inline constexpr const char* RULE_ELIMINATE_IDENTITY_WITH = "eliminate_identity_with";
inline constexpr const char* RULE_MERGE_ADJACENT_FILTERS = "merge_adjacent_filters";
inline constexpr const char* RULE_PUSH_FILTER_BELOW_EXPAND = "push_filter_below_expand";
inline constexpr const char* RULE_RANK_EXPAND_COMMUTE = "rank_expand_commute";
inline constexpr const char* RULE_RETAIN_FILTER_BEFORE_EXPAND = "retain_filter_before_expand";
inline constexpr const char* RULE_RETAIN_RANK_BEFORE_EXPAND = "retain_rank_before_expand";

// Reason texts, byte for byte (full-width punctuation included).
inline constexpr const char* REASON_IDENTITY_WITH = "恒等 WITH 不改变作用域或可用列";
inline constexpr const char* REASON_WITH_PROJECTS = "WITH 包含重命名或标量投影";
inline constexpr const char* REASON_MERGE_FILTERS = "相邻过滤按 AND 合并且保持求值顺序";
inline constexpr const char* REASON_FILTER_ON_EXPAND_OUTPUT = "过滤目标是 EXPAND 输出变量，跨越扩展会改变语义";
inline constexpr const char* REASON_SCORE_FILTER_NEEDS_EXPAND = "分数过滤依赖 EXPAND 输出列";
inline constexpr const char* REASON_RANK_EXPAND_NO_COMMUTE = "RANK 与 EXPAND 不可交换：候选集合与 Recall 语义不同";
inline constexpr const char* REASON_FILTER_BEFORE_EXPAND = "属性过滤已位于扩展前，可减少锚点";
inline constexpr const char* REASON_SCALAR_FILTER_KEEPS_ORDER = "标量过滤保持原序以保护列依赖";
inline constexpr const char* REASON_RANK_BEFORE_EXPAND = "原查询显式要求先精排锚点再扩展";

// Similarity(...) anywhere inside Binary, IsNull and Coalesce; nothing else counts.
bool expr_has_similarity(const uql::UqlExpr& expr);
// A comparison either side of which has similarity, through And, Or and Not; a document filter never.
bool predicate_has_similarity(const uql::Predicate& predicate);
// Comparisons of properties and literals only (two literals count), document filters, and And, Or,
// Not of such.
bool predicate_is_property_only(const uql::Predicate& predicate);
// Appends the fields of the properties compared, left to right (left side, then right side; And and
// Or left operand first); document filters add nothing. Duplicates stay.
void collect_predicate_fields(const uql::Predicate& predicate, std::vector<std::string>& out);
// (field, value) of an Eq comparison between a property and a literal, in either order (the left side
// tested first); the literal as JSON (a non-finite Float as null). None for anything else.
std::optional<std::pair<std::string, Json>> predicate_property_origin(const uql::Predicate& predicate);
// Whether the stages from `from` on, then ORDER BY, then the RETURN items still need similarity scores.
// `from` is at most the number of stages.
bool downstream_requires_similarity(const uql::UqlQuery& query, std::size_t from);
// The two texts, the smaller (by bytes) first.
std::pair<std::string, std::string> ordered_field_pair(std::string_view a, std::string_view b);
// The rule log of a stage list (linear in the number of stages).
std::vector<AppliedRule> evaluate_rules(std::span<const uql::PipelineStage> stages);

// Whether one stage needs similarity by itself (With items, Where predicate, any Rank).
bool stage_requires_similarity(const uql::PipelineStage& stage);
// Whether ORDER BY or the RETURN items need similarity (the tail of `downstream_requires_similarity`).
bool tail_requires_similarity(const uql::UqlQuery& query);

}  // namespace vizodozav::cascades
