// Removing a hub node: a node with n out-edges under one label and n / 4 incoming edges, for n = 10,000,
// 40,000 and 160,000. Removal must cost time linear in the edges it touches; the program prints the time
// of each removal (median of 5) and the growth per doubling of n (2 means linear, 4 quadratic).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "json.hpp"
#include "storage/memtable.hpp"

using namespace vizodozav;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int ROUNDS = 5;

// Milliseconds to remove the hub of a fresh store with n out-edges and n / 4 incoming edges.
double remove_hub_ms(std::size_t n) {
  MemTable<float> store(4);
  const std::vector<float> v{1.0f, 0.0f, 0.0f, 0.0f};
  const std::uint64_t hub = 1;
  for (std::uint64_t id = 1; id <= n + 1; ++id)
    if (!store.insert_with_id(id, v, Json::object())) std::abort();
  for (std::uint64_t t = 2; t <= n + 1; ++t)
    if (!store.upsert_edge(hub, t, "cites", Json(), 1.0f)) std::abort();
  for (std::uint64_t s = 2; s <= n / 4 + 1; ++s)
    if (!store.upsert_edge(s, hub, "cites", Json(), 1.0f)) std::abort();
  const auto t0 = Clock::now();
  if (!store.remove(hub)) std::abort();
  const auto t1 = Clock::now();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median_ms(std::size_t n) {
  std::vector<double> t;
  for (int r = 0; r < ROUNDS; ++r) t.push_back(remove_hub_ms(n));
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  const std::size_t sizes[] = {10000, 40000, 160000};
  double prev = 0;
  std::printf("%10s %12s %20s\n", "out-edges", "remove (ms)", "growth per doubling");
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const double ms = median_ms(sizes[i]);
    if (i == 0) {
      std::printf("%10zu %12.3f %20s\n", sizes[i], ms, "-");
    } else {
      // Each step quadruples n: two doublings.
      std::printf("%10zu %12.3f %20.2f\n", sizes[i], ms, std::sqrt(ms / prev));
    }
    prev = ms;
  }
  return 0;
}
