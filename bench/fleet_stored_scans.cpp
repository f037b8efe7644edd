// fleet-stored-scans: leaves in a phone's store the scans an earlier launch made and could not
// send, for the fleet benchmark's hosts to launch with. Run with the host's TESSARYN_HOME, while
// the host is stopped:
//
//   fleet-stored-scans SERIAL TEXT COUNT FIRST-UNIX-SECONDS [APP-GROUP]
//
// COUNT scans of TEXT by the case SERIAL (its row made when the phone never saw it), one each second
// from FIRST-UNIX-SECONDS, none of them sent. Exits 1 when the store cannot take them.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/tessaryn_file_manager.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/platform/date.h"
#include "tessaryn/platform/store/fetch_request.h"

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::cerr << "usage: fleet-stored-scans SERIAL TEXT COUNT FIRST-UNIX-SECONDS [APP-GROUP]\n";
    return 2;
  }
  const std::string serial = argv[1];
  const std::string text = argv[2];
  const long count = std::strtol(argv[3], nullptr, 10);
  const double first = std::strtod(argv[4], nullptr);
  const std::string appGroup = argc == 6 ? argv[5] : "group.com.example.tessaryn";
  if (count < 1 || first <= 0) {
    std::cerr << "fleet-stored-scans: COUNT and FIRST-UNIX-SECONDS must be positive\n";
    return 2;
  }
  tessaryn::TessarynFileManager::setAppGroupIdentifierSource(
      [appGroup]() -> std::optional<std::string> { return appGroup; });
  auto context = tessaryn::TSDatabaseManager::shared().memorySaveContext();
  auto request = tessaryn::fetchRequest<tessaryn::MOVevezIrod>();
  request.predicate = tessaryn::platform::store::Predicate::equal("serialNumber", serial);
  auto rows = context->fetch(request);
  if (rows && rows.value().empty()) {
    // A case this phone never connected: the row a first connection makes, not yet active.
    tessaryn::MOVevezIrod::saveVevezIrod({serial, std::nullopt, std::nullopt, false, false});
    rows = context->fetch(request);
  }
  if (!rows || rows.value().empty()) {
    std::cerr << "fleet-stored-scans: no row of case " << serial << " in the store\n";
    return 1;
  }
  const auto caseRow = std::dynamic_pointer_cast<tessaryn::MOVevezIrod>(rows.value().back());
  for (long i = 0; i < count; ++i) {
    const auto at = tessaryn::platform::Date::fromUnix(first + static_cast<double>(i));
    tessaryn::MOBarcode::insert(tessaryn::Barcode(text, 0, 0, at, tessaryn::ECBarCodeType::code128,
                                                  tessaryn::ScanMode::standard),
                                caseRow, *context);
  }
  if (const auto error = context->save()) {
    std::cerr << "fleet-stored-scans: " << error->localizedDescription << "\n";
    return 1;
  }
  return 0;
}
