// The simulated card reader and barcode decoder.
#include "tools/case_sim/case_peripherals.h"

#include <algorithm>
#include <numeric>

#include "tessaryn/link/op_code.h"
#include "tessaryn/link/raw_enumeration.h"

namespace case_sim {
namespace {

using tessaryn::OPCode;

constexpr std::uint8_t kCardReaderEndPoint = 2;

// SSI bytes.
constexpr std::uint8_t kDecoderSource = 0x00;
constexpr std::uint8_t kAck = 0xD0;
constexpr std::uint8_t kNak = 0xD1;
constexpr std::uint8_t kRequestRevision = 0xA3;
constexpr std::uint8_t kReplyRevision = 0xA4;
constexpr std::uint8_t kDecodeData = 0xF3;
constexpr std::uint8_t kStartSession = 0xE4;
constexpr std::uint8_t kStopSession = 0xE5;
// Used in both directions: the decoder sends this cause when a checksum is wrong, and a NAK from
// the phone that carries it gets the last packet again.
constexpr std::uint8_t kNakResend = 0x01;
constexpr std::uint8_t kNakBadContext = 0x02;
constexpr std::uint8_t kContinuation = 0x02;
constexpr std::size_t kRevisionLength = 25;
const Bytes kWakeUp{0x01, 0x00, 0xFF, 0x01};

// Call this last, on a complete frame. The frame's length byte counts itself but not the two bytes
// added here: the ACK 04 D0 00 00 sums to D4 and becomes 04 D0 00 00 FF 2C.
Bytes withChecksum(Bytes frame) {
  const Bytes checksum = ssiChecksum(frame);
  frame.insert(frame.end(), checksum.begin(), checksum.end());
  return frame;
}

Bytes notification(OPCode opCode, const Bytes& payload) {
  return caseFrame(kNotificationType, tessaryn::rawValue(opCode), 0, payload);
}

Bytes decoderFrame(const Bytes& ssi) {
  return notification(OPCode::OPC_ENDCAP_A_DATA_OUT, ssi);
}

Bytes decoderAck() {
  return withChecksum({0x04, kAck, kDecoderSource, 0x00});
}

Bytes decoderNak(std::uint8_t cause) {
  return withChecksum({0x05, kNak, kDecoderSource, 0x00, cause});
}

std::vector<Bytes> cardReaderPackets(CardReaderState& reader, const Bytes& payload) {
  // End point, marker, then the host's data.
  if (payload.size() < 2) return {};
  const Bytes data(payload.begin() + 2, payload.end());
  reader.requests.push_back(data);
  const Bytes reply = cardReaderReply(data);
  // At least 1, because the packet count below divides by it.
  const std::size_t size = std::max<std::size_t>(1, reader.packetSize);
  std::vector<Bytes> frames;
  // Rounds up: 40 bytes of data give a 42-byte reply, which at 16 bytes per packet takes three
  // packets of 16, 16 and 10.
  const std::size_t count = std::max<std::size_t>(1, (reply.size() + size - 1) / size);
  for (std::size_t i = 0; i < count; ++i) {
    // Marker 1 is a reply in a single packet; otherwise 2 opens it, 3 continues it and 4 ends it.
    // A reply in two packets carries 2 and 4.
    const std::uint8_t marker = count == 1 ? 1 : i == 0 ? 2 : i + 1 == count ? 4 : 3;
    Bytes packet{kCardReaderEndPoint, marker};
    const auto begin = reply.begin() + static_cast<long>(std::min(reply.size(), i * size));
    const auto end = reply.begin() + static_cast<long>(std::min(reply.size(), (i + 1) * size));
    packet.insert(packet.end(), begin, end);
    frames.push_back(notification(OPCode::OPC_BACKCAP_B_USB_DATA_IN, packet));
  }
  return frames;
}

std::vector<Bytes> decoderAnswer(BarcodeDecoderState& decoder, const Bytes& payload) {
  decoder.commands.push_back(payload);
  // The wake-up bytes have no checksum and would fail the length test below, so they are matched
  // first.
  if (payload == kWakeUp) return {decoderFrame(decoderAck())};
  // The length byte leaves out the checksum, so a frame is two bytes longer than it says. A wrong
  // length is answered as bad context and not counted in badChecksums.
  if (payload.size() < 6 || payload[0] + 2u != payload.size()) {
    return {decoderFrame(decoderNak(kNakBadContext))};
  }
  const Bytes body(payload.begin(), payload.end() - 2);
  if (ssiChecksum(body) != Bytes(payload.end() - 2, payload.end())) {
    ++decoder.badChecksums;
    return {decoderFrame(decoderNak(kNakResend))};
  }
  switch (payload[1]) {
    case kAck:
      // The phone took the last packet: the next one of the barcode follows.
      if (decoder.pendingPackets.empty()) return {};
      // Kept before the packet leaves the queue, so that a later NAK can have it resent. An ACK
      // with nothing pending gets no answer.
      decoder.lastPacket = decoder.pendingPackets.front();
      decoder.pendingPackets.pop_front();
      return {decoderFrame(decoder.lastPacket)};
    case kNak:
      if (payload.size() > 4 && payload[4] == kNakResend && !decoder.lastPacket.empty()) {
        return {decoderFrame(decoder.lastPacket)};
      }
      return {};
    case kRequestRevision: {
      Bytes text(decoder.revision.begin(), decoder.revision.end());
      // The text must fill exactly 25 bytes, since the length byte below is fixed at 4 + 25 = 29.
      text.resize(kRevisionLength, ' ');
      Bytes reply{static_cast<std::uint8_t>(4 + kRevisionLength), kReplyRevision, kDecoderSource,
                  0x00};
      reply.insert(reply.end(), text.begin(), text.end());
      return {decoderFrame(decoderAck()), decoderFrame(withChecksum(reply))};
    }
    case kStartSession:
      decoder.scanning = true;
      return {decoderFrame(decoderAck())};
    case kStopSession:
      decoder.scanning = false;
      return {decoderFrame(decoderAck())};
    default:
      return {decoderFrame(decoderAck())};
  }
}

}  // namespace

Bytes cardReaderReply(const Bytes& data) {
  Bytes reply(data.rbegin(), data.rend());
  reply.push_back(0x90);
  reply.push_back(0x00);
  return reply;
}

// Both back-cap opcodes reach the same reader, and its packets leave as OPC_BACKCAP_B_USB_DATA_IN
// whichever of the two was used.
std::vector<Bytes> peripheralNotifications(PeripheralState& state, std::uint16_t opCode,
                                           const Bytes& payload) {
  switch (static_cast<OPCode>(opCode)) {
    case OPCode::OPC_BACKCAP_A_USB_DATA_OUT:
    case OPCode::OPC_BACKCAP_B_USB_DATA_OUT:
      return cardReaderPackets(state.cardReader, payload);
    case OPCode::OPC_ENDCAP_A_DATA_IN:
      return decoderAnswer(state.decoder, payload);
    default:
      return {};
  }
}

// The USB identifiers go out low byte first: 0x0ACD is sent as CD 0A.
Bytes cardReaderConnectionPayload(const CardReaderState& reader, bool connected) {
  return {static_cast<std::uint8_t>(connected ? 1 : 0),
          static_cast<std::uint8_t>(reader.usbVendorId & 0xFF),
          static_cast<std::uint8_t>(reader.usbVendorId >> 8),
          static_cast<std::uint8_t>(reader.usbProductId & 0xFF),
          static_cast<std::uint8_t>(reader.usbProductId >> 8),
          reader.backCap};
}

// Only the low 16 bits of the sum count. A sum of 0 gives 0x10000, which the cast turns into 0.
Bytes ssiChecksum(const Bytes& bytes) {
  const unsigned sum = std::accumulate(bytes.begin(), bytes.end(), 0u);
  const auto checksum = static_cast<std::uint16_t>(0x10000u - (sum & 0xFFFFu));
  return {static_cast<std::uint8_t>(checksum >> 8), static_cast<std::uint8_t>(checksum & 0xFF)};
}

std::vector<Bytes> decodedDataPackets(const std::string& text, std::uint8_t barcodeType,
                                      std::size_t packetSize) {
  // The upper limit keeps the length byte in range: 5 + 250 is 255, the most one byte holds.
  const std::size_t size = std::clamp<std::size_t>(packetSize, 1, 250);
  // An empty text still gives one packet, without data and with the final status. A text of 600
  // bytes at 250 per packet gives 250, 250 and 100.
  const std::size_t count = std::max<std::size_t>(1, (text.size() + size - 1) / size);
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = std::min(text.size(), i * size);
    const std::size_t end = std::min(text.size(), (i + 1) * size);
    const bool last = i + 1 == count;
    Bytes packet{static_cast<std::uint8_t>(5 + end - begin), kDecodeData, kDecoderSource,
                 static_cast<std::uint8_t>(last ? 0x00 : kContinuation), barcodeType};
    packet.insert(packet.end(), text.begin() + static_cast<long>(begin),
                  text.begin() + static_cast<long>(end));
    packets.push_back(withChecksum(std::move(packet)));
  }
  return packets;
}

}  // namespace case_sim
