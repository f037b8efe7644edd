// Byte streams in the platform's shape: an input and an output stream with numbered statuses,
// and delegate events delivered on the run loop the stream is scheduled in. An accessory
// session hands out one pair over a Unix-domain socket or a serial device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "tessaryn/platform/error.h"
#include "tessaryn/platform/run_loop.h"

namespace tessaryn::platform {

// The platform's numbered stream statuses.
enum class StreamStatus : int {
  notOpen = 0,
  opening = 1,
  open = 2,
  reading = 3,
  writing = 4,
  atEnd = 5,
  closed = 6,
  error = 7,
};

// The platform's event codes; one event is delivered at a time.
enum class StreamEvent : unsigned {
  none = 0,
  openCompleted = 1,
  hasBytesAvailable = 2,
  hasSpaceAvailable = 4,
  errorOccurred = 8,
  endEncountered = 16,
};

// The run-loop mode streams are scheduled in. The stand-in run loop has one mode; the name is
// kept so that code reads as it would on the platform.
inline constexpr std::string_view kDefaultRunLoopMode = "kCFRunLoopDefaultMode";

inline constexpr std::string_view kStreamErrorDomain = "NSPOSIXErrorDomain";

class Stream;

// Receives the events of the streams it is the delegate of, on the run loop they are
// scheduled in.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void stream(Stream& stream, StreamEvent event) = 0;
};

// Thread safety: every member may be called from any thread. Events run on the scheduled run
// loop's thread, never inside a call of the stream and never while a lock of the stream is
// held. A stream opened without being scheduled works without events.
class Stream {
 public:
  virtual ~Stream() = default;

  // Kept weakly, as on the platform: events for a delegate that is gone are dropped.
  virtual void setDelegate(std::weak_ptr<StreamDelegate> delegate) = 0;
  virtual std::shared_ptr<StreamDelegate> delegate() const = 0;

  // The loop must outlive the stream's schedule (the main loop lives for the process).
  virtual void schedule(RunLoop& loop, std::string_view mode) = 0;
  virtual void remove(RunLoop& loop, std::string_view mode) = 0;

  // Scheduled: the status becomes opening, and open with the open-completed event on a later
  // turn of the loop. Not scheduled: open at once.
  virtual void open() = 0;
  // Ends the stream for good; no event is delivered after it. Closing again does nothing.
  virtual void close() = 0;

  virtual StreamStatus streamStatus() const = 0;
  // Why the status became error.
  virtual std::optional<NSError> streamError() const = 0;
};

class InputStream : public Stream {
 public:
  // Reads up to `maxLength` bytes into `buffer`: the count read, 0 at the end of the stream
  // or when nothing is waiting, -1 on an error (the status is then error) or when the stream
  // is not open. Never blocks.
  virtual std::ptrdiff_t read(std::uint8_t* buffer, std::size_t maxLength) = 0;
  // True while the stream is open and bytes are waiting to be read.
  virtual bool hasBytesAvailable() const = 0;
};

class OutputStream : public Stream {
 public:
  // Writes up to `maxLength` bytes: the count taken, 0 when the stream has no space right
  // now, -1 on an error (the status is then error) or when the stream is not open. Never
  // blocks. After a write that could not take every byte, has-space-available is delivered
  // again once there is space.
  virtual std::ptrdiff_t write(const std::uint8_t* buffer, std::size_t maxLength) = 0;
  virtual bool hasSpaceAvailable() const = 0;
};

struct StreamPair {
  std::shared_ptr<InputStream> input;
  std::shared_ptr<OutputStream> output;
};

// An input and an output stream over one connected socket or open device. Takes ownership of
// `descriptor` (made non-blocking here); both streams must be closed to close it. A peer that
// goes away gives end-encountered on both streams, as an accessory's disconnection does; the
// input stream notices it (once it has read what came before), so it should be open. Null
// streams for a negative descriptor.
// `ended`, when given, runs once on the stream's run loop after the first end-encountered or
// error-occurred event of either stream (whatever the delegate did with the event).
StreamPair makeStreamPair(int descriptor, std::function<void()> ended = {});

}  // namespace tessaryn::platform
