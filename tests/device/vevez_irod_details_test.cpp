// The connected case's identity record: which model it is, its board type, and where its
// peripherals sit and which opcodes carry their traffic.
#include "tessaryn/model/vevez_irod_details.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tessaryn/model/device_details.h"
#include "tessaryn/link/op_code.h"

namespace tessaryn {
namespace {

using ::testing::IsEmpty;

// Builds case records from a model text, a main board part number and a revision, and checks what
// the record derives from them. Peripheral data arrives separately: the record starts with nothing
// attached, and after attach() has stored a DeviceDetails the lookups for end cap and opcodes
// search its peripherals. The stored details point back to the record, so ownership between the
// two has to run one way.
std::shared_ptr<VevezIrodDetails> caseOfModel(std::string modelText, std::int64_t partNumber,
                                              std::int64_t revision = 1) {
  return std::make_shared<VevezIrodDetails>("80", "2.5.4", "SERIAL", std::move(modelText), true,
                                            false, "MAIN", partNumber, revision);
}

// Uses the id's raw value as the part number, so the two agree as they would for a device the
// framework recognises.
Peripheral peripheralOn(PeripheralId id, EndCapNumber endCap) {
  return Peripheral(id, "NA", "NA", rawValue(id), 1, PowerCondition::on, endCap);
}

// Passes the record both as the receiver and as the case inside the details, which creates the
// back reference. The sensor list stays empty because the lookups tested here depend on
// peripherals.
void attach(const std::shared_ptr<VevezIrodDetails>& record, std::vector<Peripheral> peripherals) {
  record->setVevezirodSensorDetails(
      DeviceDetails(HostDevice{}, std::nullopt, record, {}, std::move(peripherals)));
}

TEST(VevezIrodDetails, ModelTextsComeFromTheReportedModelThenTheMainBoard) {
  struct Case {
    std::string modelText;
    std::int64_t partNumber;
    std::string_view modelName;
    std::string_view modelNumber;
  };
  // In the first row the text wins: MPOS is recognised although part number 2 alone would give the
  // barcode model, as the last row shows. The text without commas matches no known model, so the
  // part number decides, and 8 and 7 give different names for the same text.
  const Case cases[] = {
      {"Vintra, iOS, MPOS", 2, "Korvane - Mobile Point-of-Sale, Apple iOS", "KRV-TB3000XAPQ"},
      {"Vintra iOS BCS/MPOS", 8, "Korvane - Mobile Point-of-Sale + Barcode Scanner, Apple iOS",
       "KRV-TB4000XAPQ"},
      {"Vintra iOS BCS/MPOS", 7, "Korvane - Field Service, Apple iOS", "KRV-TB1000XA"},
      {"", 2, "Korvane - Field Service + Barcode Scanner, Apple iOS", "KRV-TB2000XA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modelText + " / " + std::to_string(c.partNumber));
    const auto record = caseOfModel(c.modelText, c.partNumber);
    EXPECT_EQ(record->modelName(), c.modelName);
    EXPECT_EQ(record->modelNumber(), c.modelNumber);
  }
  EXPECT_EQ(caseOfModel("Vintra, iOS, MPOS", 2)->vevezIrodModelNumber(),
            VevezIrodModelNumber::mposOnly);
  // An unrecognised text gives no model number, even though modelName and modelNumber still answer
  // from the main board.
  EXPECT_EQ(caseOfModel("Vintra iOS BCS/MPOS", 8)->vevezIrodModelNumber(), std::nullopt);
}

TEST(VevezIrodDetails, BoardTypeComesFromTheRevisionOnly) {
  // Part numbers 8 and 2 give the same board type for revision 2, so the part number has no say.
  // Revision 9 is not known and maps to unknown instead of failing.
  EXPECT_EQ(caseOfModel("", 8, 2)->boardType(), BoardType::revision2);
  EXPECT_EQ(caseOfModel("", 2, 2)->boardType(), BoardType::revision2);
  EXPECT_EQ(caseOfModel("", 2, 9)->boardType(), BoardType::unknown);
  // The configuration goes the other way and is taken from the part number, here 11.
  EXPECT_EQ(caseOfModel("", 11, 3)->mainBoard().boardConfiguration(), BoardConfiguration::mposOnly);
  EXPECT_EQ(MainBoard(8, 1).serialNumber(), "NA");
}

TEST(VevezIrodDetails, NothingIsAttachedBeforeTheSensorDetailsAreSet) {
  const auto record = caseOfModel("Vintra, iOS, BCS", 2);
  EXPECT_THAT(record->connectedSensors(), IsEmpty());
  EXPECT_THAT(record->connectedPeripherals(), IsEmpty());
  // An empty optional means the peripheral is not attached. That differs from EndCapNumber::none,
  // which an attached peripheral can have.
  EXPECT_EQ(record->connectedToEndCap(PeripheralId::zebraBCS), std::nullopt);
  EXPECT_EQ(record->opCode(PeripheralId::zebraBCS), std::nullopt);
  EXPECT_FALSE(record->pcbBoard().has_value());
  EXPECT_FALSE(record->sdCard().has_value());
  EXPECT_FALSE(record->battery().has_value());
  EXPECT_EQ(record->bootloaderFirmwareVersion(), "");
  // The bootloader version is not part of the constructor or the sensor details; it stays empty
  // until it is set here.
  record->setBootloaderFirmwareVersion("1.2.0");
  EXPECT_EQ(record->bootloaderFirmwareVersion(), "1.2.0");
}

TEST(VevezIrodDetails, FirstListedPeripheralDecidesTheEndCap) {
  const auto record = caseOfModel("Vintra, iOS, BCS", 2);
  // The same scanner is listed twice, end cap two first. The lookup stops at the first match, so
  // the opcodes below are the B pair; taking the last match would give the A pair.
  attach(record, {peripheralOn(PeripheralId::zebraBCS, EndCapNumber::endCapTwo),
                  peripheralOn(PeripheralId::zebraBCS, EndCapNumber::endCapOne)});
  EXPECT_EQ(record->connectedToEndCap(PeripheralId::zebraBCS), EndCapNumber::endCapTwo);
  EXPECT_EQ(record->opCode(PeripheralId::zebraBCS),
            (PeripheralOpCodes{OPCode::OPC_ENDCAP_B_DATA_IN, OPCode::OPC_ENDCAP_B_DATA_OUT}));
  // The duplicate is ignored by the lookups but not removed from the list.
  EXPECT_EQ(record->connectedPeripherals().size(), 2u);
}

TEST(VevezIrodDetails, OpcodePairsOfDataPeripherals) {
  struct Case {
    PeripheralId peripheral;
    EndCapNumber endCap;
    std::optional<PeripheralOpCodes> pair;
  };
  // A pair is compared by position, and the order depends on the device: the Zebra scanner has
  // DATA_IN first, the ID TECH reader DATA_OUT first. For that reader an end cap of none gives the
  // B pair. The MagTek and Intermec devices have no pair although they are attached.
  const Case cases[] = {
      {PeripheralId::zebraBCS, EndCapNumber::endCapOne,
       PeripheralOpCodes{OPCode::OPC_ENDCAP_A_DATA_IN, OPCode::OPC_ENDCAP_A_DATA_OUT}},
      {PeripheralId::zebraBCS, EndCapNumber::endCapTwo,
       PeripheralOpCodes{OPCode::OPC_ENDCAP_B_DATA_IN, OPCode::OPC_ENDCAP_B_DATA_OUT}},
      {PeripheralId::idTech4880, EndCapNumber::endCapOne,
       PeripheralOpCodes{OPCode::OPC_BACKCAP_A_USB_DATA_OUT, OPCode::OPC_BACKCAP_A_USB_DATA_IN}},
      {PeripheralId::idTech4880, EndCapNumber::none,
       PeripheralOpCodes{OPCode::OPC_BACKCAP_B_USB_DATA_OUT, OPCode::OPC_BACKCAP_B_USB_DATA_IN}},
      {PeripheralId::magtekMSR, EndCapNumber::endCapOne, std::nullopt},
      {PeripheralId::intermecBCS, EndCapNumber::endCapOne, std::nullopt},
      {PeripheralId::intermecBCS, EndCapNumber::endCapTwo, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(caseName(c.peripheral)) + " on " + std::string(caseName(c.endCap)));
    // A new record for each case, so no peripheral from the row before can answer the lookup.
    const auto record = caseOfModel("Vintra, iOS, BCS", 2);
    attach(record, {peripheralOn(c.peripheral, c.endCap)});
    // Checked apart from the opcodes, so a missing pair cannot be confused with a peripheral that
    // was not found.
    EXPECT_EQ(record->connectedToEndCap(c.peripheral), c.endCap);
    EXPECT_EQ(record->opCode(c.peripheral), c.pair);
  }
}

// The details sit inside the record they point back to; the back reference must not keep the
// record alive (the sanitizer build reports the leak a cycle would cause).
TEST(VevezIrodDetails, SensorDetailsReferToTheirCaseWithoutOwningIt) {
  auto record = caseOfModel("Vintra, iOS, BCS", 2);
  attach(record, {});
  // Observes the record without adding an owner, so it expires as soon as the last shared_ptr is
  // gone.
  const std::weak_ptr<VevezIrodDetails> watch = record;
  // The back reference works while the record lives. The shared_ptr it returns is a temporary that
  // ends with this statement, so record is the sole owner again before the reset.
  EXPECT_EQ(record->vevezirodSensorDetails()->vevezIrod(), record);
  record.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tessaryn
