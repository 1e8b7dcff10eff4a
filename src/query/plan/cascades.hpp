// The cascades-style pipeline optimizer (one include for its records, rules, cost model and driver).
#pragma once

#include "query/plan/cascades_cost.hpp"
#include "query/plan/cascades_optimizer.hpp"
#include "query/plan/cascades_plan.hpp"
#include "query/plan/cascades_rules.hpp"
