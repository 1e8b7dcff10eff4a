// The access-path planner: filter planning for FIND and MATCH start planning (one include for both).
#pragma once

#include "query/plan/access_path.hpp"
#include "query/plan/filter_planner.hpp"
#include "query/plan/match_planner.hpp"
