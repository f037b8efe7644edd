// The simulated Vintra case. It announces itself in the accessory folder with a descriptor
// and a Unix-domain socket, answers the phone's requests from its profile through the table of
// case operations, sends notifications, and lets tests inject faults into its replies. Both
// the descriptor and the socket are removed when it stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/accessory/accessory.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/op_code.h"
#include "tools/case_sim/case_framing.h"
#include "tools/case_sim/case_environment.h"
#include "tools/case_sim/case_operations.h"
#include "tools/case_sim/case_profile.h"

namespace case_sim {

// A change to the replies to one opcode, for the next `times` requests with it (-1: all).
struct ReplyFault {
  enum class Kind {
    // No reply at all.
    drop,
    // The reply goes out `delay` seconds later on the platform clock.
    delay,
    // The reply carries `status` and no payload.
    status,
    // The reply goes out in pieces of the sizes in `pieces` (the rest last); each piece is
    // written only once the phone has read everything before it, so each arrives on its own.
    split,
    // The case drops its link instead of answering, as disconnect() does.
    disconnect,
    // The request is lost before the case reads it: it is neither taken nor answered.
    lose,
  };

  Kind kind = Kind::drop;
  int times = 1;
  // Requests with the opcode answered as usual before the fault applies.
  int skip = 0;
  tessaryn::platform::TimeInterval delay = 0;
  tessaryn::ErrorCode status = tessaryn::ErrorCode::none;
  std::vector<std::size_t> pieces;

  static ReplyFault dropped(int times = 1) { return make(Kind::drop, times); }
  static ReplyFault delayed(tessaryn::platform::TimeInterval seconds, int times = 1) {
    auto fault = make(Kind::delay, times);
    fault.delay = seconds;
    return fault;
  }
  static ReplyFault withStatus(tessaryn::ErrorCode code, int times = 1) {
    auto fault = make(Kind::status, times);
    fault.status = code;
    return fault;
  }
  static ReplyFault split(std::vector<std::size_t> pieces, int times = 1) {
    auto fault = make(Kind::split, times);
    fault.pieces = std::move(pieces);
    return fault;
  }
  static ReplyFault disconnecting() { return make(Kind::disconnect, 1); }
  static ReplyFault lost(int times = 1) { return make(Kind::lose, times); }
  // This fault, once `requests` requests with the opcode were answered as usual.
  ReplyFault after(int requests) const {
    auto fault = *this;
    fault.skip = requests;
    return fault;
  }

 private:
  static ReplyFault make(Kind kind, int times) {
    ReplyFault fault;
    fault.kind = kind;
    fault.times = times;
    return fault;
  }
};

// The name of a simulator started without one.
inline constexpr std::string_view kDefaultSimulatorName = "vintra-case";

// The accessory's serial number a simulator named `name` announces: the profile's when it sets
// one, else "VX25CASE" under the default name and "VX25CASE-" followed by the name under any
// other, so that two simulators started under different names are different accessories.
std::string accessorySerialNumber(const CaseProfile& profile, std::string_view name);

struct SimulatorOptions {
  // The accessory folder; created owner-only when missing, refused when others can reach it.
  std::filesystem::path folder;
  // The descriptor is <name>.json and the socket <name>.sock; a plain file name.
  std::string name{kDefaultSimulatorName};
  CaseProfile profile = defaultCaseProfile();
  // The case keeps its connection ID when it restarts (its descriptor left in place: only the
  // end of its session shows the restart) and when it is listed again after leave(), as a case
  // whose accessory keeps its ID does.
  bool keepConnectionID = false;
  // Where the simulator tells what it does (connections, requests, replies); nothing when
  // empty. Called on the simulator's thread.
  std::function<void(std::string_view line)> log;
};

// Thread safety: every member may be called from any thread but the simulator's own (its log
// callback must not call back into it); the simulator does its work on a thread of its own. Delays
// and the battery-notification timer read the platform clock that was current when they were set.
class CaseSimulator {
 public:
  // Listens on the socket and writes the descriptor. Fails when the folder is not owner-only,
  // the name is not a plain file name, or another simulator is listening under the name.
  static tessaryn::platform::AccessoryResult<std::unique_ptr<CaseSimulator>> start(SimulatorOptions options);

  ~CaseSimulator();
  CaseSimulator(const CaseSimulator&) = delete;
  CaseSimulator& operator=(const CaseSimulator&) = delete;

  // Removes the descriptor, closes every connection and removes the socket. Calling it again
  // does nothing.
  void stop();

  // The accessory as its descriptor describes it now. A reset the case answers restarts it:
  // every connection closes and the descriptor is written again with a new connection ID and
  // the firmware version the case now runs (case_bootloader.h), as a case that boots again
  // (with keepConnectionID the descriptor is left as it was). A dropped link (disconnect(), the
  // `disconnect` fault) gives it a new connection ID too.
  tessaryn::platform::EAAccessory accessory() const;
  std::filesystem::path descriptorPath() const;
  std::filesystem::path socketPath() const;

  void injectFault(tessaryn::OPCode opCode, ReplyFault fault);
  void clearFaults();
  // The images built for each location, which the case starts besides its own firmware (none:
  // the framework's resource image for the location; case_bootloader.h).
  void setBuiltImages(std::optional<Bytes> location1, std::optional<Bytes> location2);
  // Replaces the bootloader's faults (case_bootloader.h); clearFaults() leaves them.
  void setBootloaderFaults(BootloaderFaults faults);

  // Sends to every connected phone. Sensor readings (environment, inertial) are also checked
  // against the alert conditions set: a reading that crosses into an enabled condition is
  // followed by its alert event.
  void sendNotification(tessaryn::OPCode opCode, Bytes payload,
                        tessaryn::ErrorCode status = tessaryn::ErrorCode::none);
  // How the case answers calibration commands from now on (case_alerts.h).
  void setCalibrationBehaviour(CalibrationBehaviour behaviour);
  // Alert events on demand: inertial (acceleration and angular velocity), barometric pressure,
  // heat index (temperature and humidity).
  void raiseIMUAlert(float ax, float ay, float az, float gx = 0, float gy = 0, float gz = 0);
  void raiseBarometricAlert(float pressure);
  void raiseHeatIndexAlert(float temperature, float humidity);
  // The case battery status (0x0007) with the current battery record.
  void sendBatteryNotification();
  // Action button 0 or 1 of the appliance board goes down (or up): the board keeps it and the
  // action-button notification (0x040A) goes out with both buttons' states.
  void setActionButton(int button, bool pressed);
  // The EA button on input line 3 or 7 goes down (or up): the GPIO-states notification (0x0404)
  // goes out with the board's states.
  void setEAButton(int line, bool pressed);
  // The card reader's USB connection change (OPC_MPOS_Device_Connection_Status).
  void sendCardReaderConnection(bool connected);
  // How many reply bytes the card reader puts in one packet (at least 1).
  void setCardReaderPacketSize(std::size_t bytes);
  // The barcode decoder on end cap 1 reads `text`: it sends the first decoded-data packet now
  // and each further one (`packetSize` characters each) when the phone acknowledges the one
  // before.
  void scanBarcode(const std::string& text, std::size_t packetSize = 250,
                   std::uint8_t barcodeType = 0x03);
  // The decoder sends `text` in one packet whose checksum is wrong; a request to resend gets
  // the good packet.
  void sendCorruptedScan(const std::string& text, std::uint8_t barcodeType = 0x03);
  // One environment notification (0x0312) with `reading`.
  void sendEnvironment(const EnvironmentReading& reading);
  // The environment sensors read `series`: the first reading goes out now, each next one
  // `every` seconds later on the platform clock (from the start again when `repeat`). A new
  // series replaces the one playing; an empty one stops it.
  void playEnvironment(std::vector<EnvironmentReading> series,
                       tessaryn::platform::TimeInterval every, bool repeat = false);
  // Readings the series playing now has sent.
  std::size_t environmentReadingsSent() const;
  // The case detects shock events: each goes out as its run of packets (case_shock_events.h,
  // `samplesPerPacket` samples each, 1 to 15) on its kind's opcode, one event after another
  // or, interleaved, one packet of each in turn; every event joins the shock alert log.
  void sendShockEvents(std::vector<CaseShockEvent> events, bool interleaved = false,
                       std::size_t samplesPerPacket = 4);
  // One motion sample (OPC_READ_MOTION): moving or at rest, valid or not, and the orientation.
  void sendMotion(bool active, bool valid = true, std::uint8_t orientation = 0);
  // Bytes as they are, to every connected phone: garbage, or frames made by hand.
  void sendRaw(Bytes bytes);
  // Drops the link, as a case whose link to the phone drops: every connection closes, and the
  // case, still plugged in, reappears under a new connection ID (the descriptor is written
  // again before the connections close), as a reconnected accessory does; what it runs is
  // unchanged. It keeps listening. Nothing happens while no phone is connected.
  void disconnect();

  // SimulatorOptions::keepConnectionID from now on.
  void setKeepConnectionID(bool keep);
  // The case leaves as an unplugged accessory does: its link drops and its socket goes at once,
  // its descriptor `back` / 2 seconds later on the platform clock, and `back` seconds after it
  // left it is listed again (listening before its descriptor is written), under a new
  // connection ID unless keepConnectionID. Nothing happens once stopped.
  void leave(tessaryn::platform::TimeInterval back);

  // Every request received so far, in order.
  std::vector<RequestFrame> receivedRequests() const;
  // Connections accepted since the start, closed ones included.
  std::size_t acceptedConnections() const;
  // The case's state now (the profile as changed by requests).
  CaseState state() const;

 private:
  struct Impl;
  explicit CaseSimulator(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace case_sim
