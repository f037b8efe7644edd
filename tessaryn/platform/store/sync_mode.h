// How a store's saves reach the disk: the choice between a save that waits for the disk and
// one that does not, and the setting through which a host picks the first.
#pragma once

namespace tessaryn::platform::store {

enum class SyncMode {
  // A save returns once its commit is written to the store's file, so the app's death (a
  // kill, a crash) loses nothing; a thread of the store's own syncs it to the disk at once, so
  // a power cut or a kernel crash takes at most the commits made since the last finished
  // sync began.
  background,
  // A save returns once its commit is on the disk: a power cut loses no save that returned,
  // and every save waits for the disk.
  eachCommit,
};

// What the environment asks for: eachCommit when TESSARYN_STORE_FULL_SYNC is set to anything
// but "0" or nothing, background otherwise.
SyncMode configuredSyncMode();

}  // namespace tessaryn::platform::store
