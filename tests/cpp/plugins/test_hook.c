/* A native hook plug-in for the engine tests, built once per export set (TEST_HOOK_* macros) as a
 * loadable module. Its behaviour is steered by test_hook_set_mode, which the tests reach by opening the
 * same module again; test_hook_seen reports what the last call saw. Never installed. */
#include <math.h>
#include <stddef.h>
#include <stdint.h>

typedef struct {
  uint64_t id;
  float score;
  uint32_t padding;
} HookHit;

static int g_mode = 0;
static size_t g_seen[4];        /* stage, capacity, count in, padding bits seen (OR of all) */
static size_t g_recall_top_k = 0;

void test_hook_set_mode(int mode) { g_mode = mode; }
size_t test_hook_seen(int i) { return i < 4 ? g_seen[i] : g_recall_top_k; }

#if defined(TEST_HOOK_VERSION)
uint32_t ulvaren_hook_abi_version(void) { return TEST_HOOK_VERSION; }
#endif

#if defined(TEST_HOOK_V2)
/* Modes: 0 pass every stage through unchanged; 1 stage 2 recalls ids 1..5 (scores 0.9 .. 0.5);
 * 2 as 1, and stage 3 reports one entry more than the capacity; 3 stage 1 fails with code -5;
 * 4 as 1, and stage 6 turns entry 0 into an empty entry and gives entry 1 a NaN score;
 * 5 as 1, and stage 2 also fails with code 9 (after writing its hits). */
int32_t ulvaren_hook_invoke_v2(uint32_t stage, const float* query, size_t query_len, HookHit* hits, size_t capacity,
                               size_t* count) {
  (void)query;
  (void)query_len;
  g_seen[0] = stage;
  g_seen[1] = capacity;
  g_seen[2] = *count;
  for (size_t i = 0; i < capacity; ++i) g_seen[3] |= hits[i].padding;
  if (stage == 1 && g_mode == 3) return -5;
  if (stage == 2 && (g_mode == 1 || g_mode == 2 || g_mode == 4 || g_mode == 5)) {
    size_t n = capacity < 5 ? capacity : 5;
    for (size_t i = 0; i < n; ++i) {
      hits[i].id = i + 1;
      hits[i].score = 0.9f - 0.1f * (float)i;
    }
    *count = n;
    if (g_mode == 5) return 9;
  }
  if (stage == 3 && g_mode == 2) *count = capacity + 1;
  if (stage == 6 && g_mode == 4 && *count >= 2) {
    hits[0].id = 0;
    hits[1].score = NAN;
  }
  return 0;
}
#endif

#if defined(TEST_HOOK_RECALL)
/* Mode 0: ids 2 and 3 (scores 0.9, 0.8) and, past them, an empty entry and a NaN score that must be
 * dropped; mode 1: fail with code 3. */
int32_t ulvaren_recall(const float* query, size_t query_len, size_t top_k, HookHit* hits, size_t* count) {
  (void)query;
  (void)query_len;
  g_recall_top_k = top_k;
  if (g_mode == 1) return 3;
  hits[0].id = 2;
  hits[0].score = 0.9f;
  hits[1].id = 3;
  hits[1].score = 0.8f;
  if (top_k >= 2) {
    hits[2].id = 0;
    hits[2].score = 5.0f;
    hits[3].id = 4;
    hits[3].score = NAN;
    *count = 4;
  } else {
    *count = 2;
  }
  return 0;
}
#endif

#if defined(TEST_HOOK_RERANK)
/* Mode 0: every id set to 0; mode 1: the first two ids swapped and every score set to 10 - position;
 * mode 2: fail with code 4. */
int32_t ulvaren_rerank(HookHit* hits, size_t count) {
  if (g_mode == 2) return 4;
  for (size_t i = 0; i < count; ++i) {
    if (g_mode == 0) hits[i].id = 0;
    if (g_mode == 1) hits[i].score = 10.0f - (float)i;
  }
  if (g_mode == 1 && count >= 2) {
    uint64_t t = hits[0].id;
    hits[0].id = hits[1].id;
    hits[1].id = t;
  }
  return 0;
}
#endif
