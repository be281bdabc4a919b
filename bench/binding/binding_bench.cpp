// kiv.hpp against hand-written API code doing the same work: a bound C++
// function called from Kiv against a kiv_CFunction, and a call of a Kiv
// function from C++ through the layer against the raw call sequence.
// Each pair is registered one after the other, so that they run alike.
#include <benchmark/benchmark.h>

#include <string>

#include "kiv.hpp"

namespace {

constexpr int kCalls = 1000;  // calls per iteration of the Kiv loops

int raw_add(kiv_State *L) {
  kiv_pushnumber(L, kivL_checknumber(L, 1) + kivL_checknumber(L, 2));
  return 1;
}

int raw_concat(kiv_State *L) {
  size_t n = 0;
  const char *s = kivL_checklstring(L, 1, &n);
  std::string r(s, n);
  r += '!';
  kiv_pushlstring(L, r.data(), r.size());
  return 1;
}

// Runs 'loop(f)' from Kiv, where loop calls f kCalls times.
void from_kiv(benchmark::State &st, const char *args, void (*bind)(kiv::view)) {
  kiv::state L;
  L.open_libs();
  bind(L);
  kiv::function loop =
      L.run<kiv::function>(std::string("return function() local f = f for i = 1, ") +
                           std::to_string(kCalls) + " do f(" + args + ") end end");
  for (auto _ : st) loop.call<void>();
  st.SetItemsProcessed(st.iterations() * kCalls);
}

void BM_KivCallsCFunction(benchmark::State &st) {
  from_kiv(st, "i, 1", [](kiv::view L) { L["f"] = static_cast<kiv_CFunction>(&raw_add); });
}
void BM_KivCallsBoundFunction(benchmark::State &st) {
  from_kiv(st, "i, 1", [](kiv::view L) { L["f"] = [](double a, double b) { return a + b; }; });
}
void BM_KivCallsCFunctionString(benchmark::State &st) {
  from_kiv(st, "'abc'", [](kiv::view L) { L["f"] = static_cast<kiv_CFunction>(&raw_concat); });
}
void BM_KivCallsBoundFunctionString(benchmark::State &st) {
  from_kiv(st, "'abc'", [](kiv::view L) { L["f"] = [](std::string s) { return s + '!'; }; });
}
void BM_KivCallsBoundFunctionStringView(benchmark::State &st) {
  from_kiv(st, "'abc'", [](kiv::view L) {
    L["f"] = [](std::string_view s) {
      std::string r(s);
      r += '!';
      return r;
    };
  });
}

const char *const kAdd = "return function(a, b) return a + b end";

void BM_CppCallsKivRaw(benchmark::State &st) {
  kiv::state L;
  L.run("f = function(a, b) return a + b end");
  kiv_State *S = L;
  kivL_loadstring(S, kAdd);
  kiv_call(S, 0, 1);
  int ref = kivL_ref(S, KIV_REGISTRY_INDEX);
  double x = 0;
  for (auto _ : st) {
    kiv_rawgeti(S, KIV_REGISTRY_INDEX, ref);
    kiv_pushnumber(S, x);
    kiv_pushnumber(S, 1);
    if (kiv_pcall(S, 2, 1, 0) != KIV_OK) st.SkipWithError("call failed");
    x = kiv_tonumber(S, -1);
    kiv_settop(S, -2);
  }
  benchmark::DoNotOptimize(x);
  kivL_unref(S, KIV_REGISTRY_INDEX, ref);
}

void BM_CppCallsKivLayer(benchmark::State &st) {
  kiv::state L;
  kiv::function f = L.run<kiv::function>(kAdd);
  double x = 0;
  for (auto _ : st) x = f.call<double>(x, 1);
  benchmark::DoNotOptimize(x);
}

}  // namespace

BENCHMARK(BM_KivCallsCFunction);
BENCHMARK(BM_KivCallsBoundFunction);
BENCHMARK(BM_KivCallsCFunctionString);
BENCHMARK(BM_KivCallsBoundFunctionString);
BENCHMARK(BM_KivCallsBoundFunctionStringView);
BENCHMARK(BM_CppCallsKivRaw);
BENCHMARK(BM_CppCallsKivLayer);

BENCHMARK_MAIN();
