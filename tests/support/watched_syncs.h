// Every sync SQLite makes of a file, seen from outside the store: for the life of a
// WatchedSyncs, connections opened with the default file layer get one that hands all to the
// system's own and notes each sync of a write-ahead log or database file (which thread, when it
// began and ended, how it went) and when and on which thread each write to a log ended. A test
// can also have the disk refuse the log's syncs or the database file's, take longer over each
// sync, as a busy disk does, or hold the syncs of one thread until it lets them go.
//
// Thread safety: one WatchedSyncs at a time, made and destroyed on one thread; its readers
// from any thread. Connections opened meanwhile keep the layer after it is gone (the layer
// lives as long as the process), noting nothing more.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace test_support {

class WatchedSyncs {
 public:
  struct Sync {
    std::thread::id thread;
    bool log = false;  // the write-ahead log; else the database file
    std::chrono::steady_clock::time_point began;
    std::chrono::steady_clock::time_point ended;
    bool failed = false;
  };

  struct LogWrite {
    std::thread::id thread;
    std::chrono::steady_clock::time_point ended;
  };

  WatchedSyncs() {
    Layer& layer = Layer::get();
    {
      std::lock_guard lock(layer.mutex);
      layer.syncs.clear();
      layer.logWrites.clear();
    }
    layer.reset();
    layer.watching = true;
    sqlite3_vfs_register(&layer.vfs, 1);
  }
  ~WatchedSyncs() {
    Layer& layer = Layer::get();
    layer.watching = false;
    layer.reset();
    sqlite3_vfs_register(layer.system, 1);
  }
  WatchedSyncs(const WatchedSyncs&) = delete;
  WatchedSyncs& operator=(const WatchedSyncs&) = delete;

  std::vector<Sync> syncs() const {
    Layer& layer = Layer::get();
    std::lock_guard lock(layer.mutex);
    return layer.syncs;
  }
  // When and where each write to a log ended, in order.
  std::vector<LogWrite> logWrites() const {
    Layer& layer = Layer::get();
    std::lock_guard lock(layer.mutex);
    return layer.logWrites;
  }
  // From now on every sync of a log fails as a disk's failed sync does, until told otherwise.
  void refuseLogSyncs(bool refuse) { Layer::get().refuseLogSyncs = refuse; }
  // The same for the syncs of database files, the log's being taken.
  void refuseDatabaseSyncs(bool refuse) { Layer::get().refuseDatabaseSyncs = refuse; }
  // From now on every sync takes `extra` longer than the disk's own, until told otherwise.
  void slowSyncs(std::chrono::milliseconds extra) { Layer::get().syncDelay = extra; }
  // From now on each sync made on `thread` waits, before it reaches the disk, until
  // releaseHeldSyncs(): a connection that syncs there keeps the locks it holds meanwhile.
  void holdSyncsOn(std::thread::id thread) {
    Layer& layer = Layer::get();
    std::lock_guard lock(layer.mutex);
    layer.heldThread = thread;
  }
  // How many syncs have begun to wait so far.
  int heldSyncs() const {
    Layer& layer = Layer::get();
    std::lock_guard lock(layer.mutex);
    return layer.heldSyncs;
  }
  void releaseHeldSyncs() { Layer::get().release(); }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool log;
  };

  struct Layer {
    static Layer& get() {
      static Layer* layer = new Layer();  // open files keep using it to the process's end
      return *layer;
    }

    Layer() : system(sqlite3_vfs_find(nullptr)) {
      vfs = *system;
      vfs.szOsFile = static_cast<int>(sizeof(File)) + system->szOsFile;
      vfs.zName = "tessaryn-test-watched-syncs";
      vfs.pNext = nullptr;
      vfs.xOpen = &Layer::open;
      methods.iVersion = 3;
      methods.xClose = [](sqlite3_file* f) {
        const int rc = real(f)->pMethods->xClose(real(f));
        f->pMethods = nullptr;
        return rc;
      };
      methods.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
        return real(f)->pMethods->xRead(real(f), p, n, at);
      };
      methods.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
        const int rc = real(f)->pMethods->xWrite(real(f), p, n, at);
        Layer& layer = get();
        if (layer.watching && reinterpret_cast<File*>(f)->log) {
          const LogWrite write{std::this_thread::get_id(), std::chrono::steady_clock::now()};
          std::lock_guard lock(layer.mutex);
          layer.logWrites.push_back(write);
        }
        return rc;
      };
      methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
        return real(f)->pMethods->xTruncate(real(f), size);
      };
      methods.xSync = &Layer::sync;
      methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
        return real(f)->pMethods->xFileSize(real(f), size);
      };
      methods.xLock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); };
      methods.xUnlock = [](sqlite3_file* f, int level) {
        return real(f)->pMethods->xUnlock(real(f), level);
      };
      methods.xCheckReservedLock = [](sqlite3_file* f, int* out) {
        return real(f)->pMethods->xCheckReservedLock(real(f), out);
      };
      methods.xFileControl = [](sqlite3_file* f, int op, void* arg) {
        return real(f)->pMethods->xFileControl(real(f), op, arg);
      };
      methods.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
      methods.xDeviceCharacteristics = [](sqlite3_file* f) {
        return real(f)->pMethods->xDeviceCharacteristics(real(f));
      };
      methods.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
      };
      methods.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
        return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
      };
      methods.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
      methods.xShmUnmap = [](sqlite3_file* f, int remove) {
        return real(f)->pMethods->xShmUnmap(real(f), remove);
      };
      methods.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
        return real(f)->pMethods->xFetch(real(f), at, n, out);
      };
      methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
        return real(f)->pMethods->xUnfetch(real(f), at, p);
      };
    }

    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
      Layer& layer = get();
      auto* file = reinterpret_cast<File*>(f);
      file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(File));
      file->log = (flags & SQLITE_OPEN_WAL) != 0;
      const int rc = layer.system->xOpen(layer.system, name, file->real, flags, outFlags);
      // A file the system did not open is not closed either.
      f->pMethods = file->real->pMethods != nullptr ? &layer.methods : nullptr;
      return rc;
    }

    static int sync(sqlite3_file* f, int flags) {
      Layer& layer = get();
      auto* file = reinterpret_cast<File*>(f);
      {
        std::unique_lock lock(layer.mutex);
        if (layer.heldThread == std::this_thread::get_id()) {
          ++layer.heldSyncs;
          layer.released.wait(
              lock, [&layer] { return layer.heldThread != std::this_thread::get_id(); });
        }
      }
      const bool noted = layer.watching;
      Sync sync{std::this_thread::get_id(), file->log, std::chrono::steady_clock::now(), {}, false};
      const bool refused = file->log ? layer.refuseLogSyncs.load() : layer.refuseDatabaseSyncs.load();
      const int rc = refused ? SQLITE_IOERR_FSYNC : file->real->pMethods->xSync(file->real, flags);
      if (const auto delay = layer.syncDelay.load(); delay.count() > 0) {
        std::this_thread::sleep_for(delay);
      }
      sync.ended = std::chrono::steady_clock::now();
      sync.failed = rc != SQLITE_OK;
      if (noted) {
        std::lock_guard lock(layer.mutex);
        layer.syncs.push_back(sync);
      }
      return rc;
    }

    void release() {
      {
        std::lock_guard lock(mutex);
        heldThread = std::thread::id();
      }
      released.notify_all();
    }

    void reset() {
      release();
      {
        std::lock_guard lock(mutex);
        heldSyncs = 0;
      }
      refuseLogSyncs = false;
      refuseDatabaseSyncs = false;
      syncDelay = std::chrono::milliseconds(0);
    }

    sqlite3_vfs* const system;
    sqlite3_vfs vfs{};
    sqlite3_io_methods methods{};
    std::atomic<bool> watching{false};
    std::atomic<bool> refuseLogSyncs{false};
    std::atomic<bool> refuseDatabaseSyncs{false};
    std::atomic<std::chrono::milliseconds> syncDelay{std::chrono::milliseconds(0)};
    std::mutex mutex;
    std::condition_variable released;
    std::thread::id heldThread;  // under mutex
    int heldSyncs = 0;           // under mutex
    std::vector<Sync> syncs;
    std::vector<LogWrite> logWrites;
  };
};

}  // namespace test_support
