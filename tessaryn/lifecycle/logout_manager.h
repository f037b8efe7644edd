// The two teardowns of the framework: the one after a case's session ends, and the stop of the
// server-facing work, which on an unenrolment also forgets the enrolment and every credential.
#pragma once

namespace tessaryn {

// Thread safety: any thread. Both teardowns run on the main thread: called from another
// thread, the caller waits until the main thread has run them, so they never interleave with
// the main thread's work on the state they change. Neither stops early or reports anything.
struct LogoutManager {
  // Stops the post-connect steps, gives up the shared session, marks every stored case
  // inactive, stops the server-facing and case-bound work, invalidates the power-management
  // check, posts RegistrationStatusChanged and resets the diagnostic verdicts. Enrolment,
  // tokens and keychain items are kept.
  static void caseDisconnected();

  // Stops the configurable-rate records, the live feeds, issue detection, the distance
  // calculation, the battery and location reports and the operation-time record, and drops the
  // cached token and settings. With `resetAuthToken` it also clears the registered flag, the
  // stored tokens and settings, and wipes the keychain.
  static void stopCloudSync(bool resetAuthToken = true);

  LogoutManager() = delete;
};

}  // namespace tessaryn
