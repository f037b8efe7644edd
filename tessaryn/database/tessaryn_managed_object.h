/// @file
/// The base of most entity classes: a new row starts unsynced, stamped with its creation
/// time, so that writers need not set the bookkeeping attributes and uploaders find new rows
/// by isSynced being false.
#pragma once

#include "tessaryn/platform/store/managed_object.h"

namespace tessaryn {

/// Thread safety: as tessaryn::platform::store::ManagedObject.
class TessarynManagedObject : public tessaryn::platform::store::ManagedObject {
 protected:
  /// Fills isSynced (false), createdAt (now) and updatedAt (createdAt) where the entity has
  /// the attribute and no value is set yet; a value the model or the row already has stays.
  void awakeFromInsert() override;
};

}  // namespace tessaryn
