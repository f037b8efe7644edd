// Where the scanner's notification handler hands each stored scan to be uploaded: the web
// service's live barcode upload, unless a test installs its own. The framework's own seam; not
// installed.
#pragma once

#include <memory>

namespace tessaryn {

class BarcodeUploadService;

// The upload in use; by default the web service's live barcode upload.
// Thread safety: any thread.
std::shared_ptr<BarcodeUploadService> barcodeUploadService();
// Null puts the web service's upload back.
void setBarcodeUploadService(std::shared_ptr<BarcodeUploadService> service);

}  // namespace tessaryn
