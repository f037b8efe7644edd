// Fails, saying why, when the sanitizers cannot name the functions in their reports: without a
// symbolizer every frame reads "<null>", and tsan.supp, which names functions, matches nothing,
// so the tests fail on races it lists instead of on what is wrong.
#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstring>

namespace {

// Out of line, so that the address it returns to lies in main.
__attribute__((noinline)) bool symbolizerNamesThisFrame() {
  char name[256] = {};
  __sanitizer_symbolize_pc(__builtin_return_address(0), "%f", name, sizeof name);
  if (std::strstr(name, "main") != nullptr) return true;
  std::fprintf(stderr,
               "sanitizer reports cannot name their frames (a frame of this program reads \"%s\"):"
               " no llvm-symbolizer was found (Debian's llvm package, which scripts/setup"
               " installs; ASAN_SYMBOLIZER_PATH or TSAN_OPTIONS=external_symbolizer_path name"
               " another), so the suppressions in tests/tsan.supp cannot match\n",
               name);
  return false;
}

}  // namespace

int main() {
  return symbolizerNamesThisFrame() ? 0 : 1;
}
