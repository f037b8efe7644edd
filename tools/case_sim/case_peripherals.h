// The devices behind the simulated case's end caps: a card reader on the back cap, reached
// through the back-cap USB data opcodes, and a barcode decoder on end cap 1 that speaks the
// Simple Serial Interface inside end-cap requests and notifications. Each answers a request
// with notification frames that the case sends after its own reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tools/case_sim/case_framing.h"

namespace case_sim {

struct CardReaderState {
  // Reply bytes per notification packet; a longer reply goes out in several packets.
  std::size_t packetSize = 16;
  // The USB identifiers the reader reports when it connects, and its back cap.
  std::uint16_t usbVendorId = 0x0ACD;
  std::uint16_t usbProductId = 0x4480;
  std::uint8_t backCap = 2;
  // Requests received, the host's data without end point and marker.
  std::vector<Bytes> requests;
};

struct BarcodeDecoderState {
  // The decoder's revision text: three pieces separated by spaces, cut or padded to 25 bytes.
  std::string revision = "NBRSUAAS 1 N2E4";
  // Every SSI frame the phone sent, as it arrived.
  std::vector<Bytes> commands;
  // Frames the phone sent whose checksum was wrong.
  std::size_t badChecksums = 0;
  // Decoded-data packets still to send: the next goes out when the phone acknowledges the
  // previous one.
  std::deque<Bytes> pendingPackets;
  // The last packet sent, resent when the phone asks for it.
  Bytes lastPacket;
  bool scanning = false;
};

struct PeripheralState {
  CardReaderState cardReader;
  BarcodeDecoderState decoder;
  // The keyboard codes the case was asked to type, 25 per request, padding included.
  std::vector<std::uint8_t> typedCodes;
};

// The reader's reply to `data`: the bytes in reverse order, then the status word 90 00.
Bytes cardReaderReply(const Bytes& data);

// The notification frames that follow the case's reply to a request with this opcode and
// payload; none for opcodes no device behind the case answers.
std::vector<Bytes> peripheralNotifications(PeripheralState& state, std::uint16_t opCode,
                                           const Bytes& payload);

// The card reader's USB connection change (OPC_MPOS_Device_Connection_Status payload).
Bytes cardReaderConnectionPayload(const CardReaderState& reader, bool connected);

// The SSI checksum: the two's complement of the byte sum, high byte first.
Bytes ssiChecksum(const Bytes& bytes);

// The decoded-data packets of `text` with code type `barcodeType`, at most `packetSize` data
// bytes each: every packet but the last has the continuation status.
std::vector<Bytes> decodedDataPackets(const std::string& text, std::uint8_t barcodeType,
                                      std::size_t packetSize);

}  // namespace case_sim
