// A host that asks the settings hub one question and nothing else. Linked against the static
// library, it must pull only the folders the settings need: no screen, no lifecycle
// (tests/links_check.py reads its link map).
#include <cstdio>
#include <string>

#include "tessaryn/settings/tessaryn_settings.h"

int main() {
  const auto answer = tessaryn::TessarynSettings::shared().hasReceivedSettings();
  std::printf("%s\n", answer.result.c_str());
  return 0;
}
