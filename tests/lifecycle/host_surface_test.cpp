// What a host can call on the exported entry classes: the members only the framework calls
// (they take or give rows of its store, or record what it did) are out of a host's reach, and
// the ones a host reads stay in it. Checked the way a host's compiler sees the public headers:
// an expression a host could write either compiles or it does not.
#include <gtest/gtest.h>

#include <memory>

#include "tessaryn/diagnostics/ts_diagnose_sdk.h"
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/settings/tessaryn_settings.h"

namespace {

using tessaryn::DiagnoseResult;
using tessaryn::TessarynManager;
using tessaryn::TessarynSettings;
using tessaryn::TSDiagnoseSDK;

template <class Settings>
concept ReadsCaseRow = requires(Settings& settings) { settings.vevezIrodMO(); };
template <class Settings>
concept SetsCaseRow = requires(Settings& settings) { settings.setVevezIrodMO(nullptr); };
template <class Settings>
concept ReadsCredentialRow = requires(Settings& settings) { settings.authToken(); };
template <class Settings>
concept SetsCredentialRow = requires(Settings& settings) { settings.updateAuthToken(nullptr); };
template <class Settings>
concept AsksEnrolment = requires(const Settings& settings) { settings.isVevezIrodRegistered(); };

template <class Diagnostics>
concept RecordsVerdicts = requires(DiagnoseResult verdict) {
  Diagnostics::setAuthenticationAPIDone(verdict);
} || requires(DiagnoseResult verdict) {
  Diagnostics::setCrrDetailsAPIDone(verdict);
} || requires(DiagnoseResult verdict) { Diagnostics::setSettingsAPIDone(verdict); };
template <class Diagnostics>
concept ReadsVerdicts = requires {
  Diagnostics::authenticationAPIDone();
  Diagnostics::crrDetailsAPIDone();
  Diagnostics::settingsAPIDone();
  Diagnostics::diagnosticReport();
};

template <class Manager>
concept RunsStartUpSteps = requires(Manager& manager) { manager.setupTessarynRootWindow(); } ||
                           requires(Manager& manager) { manager.firstRunCleanup(); };
template <class Manager>
concept ReadsConnectedCase = requires { Manager::connectedVevezIrod(); };

TEST(HostSurface, FrameworkOnlyMembersAreOutOfAHostsReachAndWhatAHostReadsIsNot) {
  static_assert(!ReadsCaseRow<TessarynSettings>);
  static_assert(!SetsCaseRow<TessarynSettings>);
  static_assert(!ReadsCredentialRow<TessarynSettings>);
  static_assert(!SetsCredentialRow<TessarynSettings>);
  static_assert(AsksEnrolment<TessarynSettings>);

  static_assert(!RecordsVerdicts<TSDiagnoseSDK>);
  static_assert(ReadsVerdicts<TSDiagnoseSDK>);

  static_assert(!RunsStartUpSteps<TessarynManager>);
  static_assert(ReadsConnectedCase<TessarynManager>);
}

}  // namespace
