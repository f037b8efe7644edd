// Where an issue goes when its upload failed: one row of the kind's issue entity, linked to
// the current case, written on a background context of the database queue. The stored-issue
// upload sends such rows after a later connection.
#pragma once

#include <memory>

#include "tessaryn/model/issue_records.h"

namespace tessaryn {

class MOShockEvent;

// One operation per kind of issue record; none returns anything.
class IRFactoryContainer {
 public:
  virtual ~IRFactoryContainer() = default;
  virtual void reportTemperatureIssue(const TemperatureIssue& issue) = 0;
  virtual void reportHumidityIssue(const HumidityIssue& issue) = 0;
  virtual void reportBarometricPressureIssue(const BarometricPessureIssue& issue) = 0;
  virtual void reportHeatIndexIssue(const HeatIndexIssue& issue) = 0;
  virtual void reportAltitudeIssue(const AltitudeIssue& issue) = 0;
  virtual void reportShockEventIssue(const std::shared_ptr<MOShockEvent>& shockEvent) = 0;
  virtual void reportDistanceTravelledIssue(const DistanceTravelledIssue& issue) = 0;
  virtual void reportOperationTimeIssue(const OperationTimeIssue& issue) = 0;
};

// Thread safety: any thread. Each operation copies the record into a block of the database
// queue and returns at once. The block reads the current case row when it runs and takes it
// into its own context by identity, so no row crosses from one context to another: without a
// current case row (or when the row is gone) the record is dropped, and a failed save is
// logged by the database manager and the row lost.
class IRCoreDataContainer final : public IRFactoryContainer {
 public:
  static IRCoreDataContainer& shared();

  void reportTemperatureIssue(const TemperatureIssue& issue) override;
  void reportHumidityIssue(const HumidityIssue& issue) override;
  void reportBarometricPressureIssue(const BarometricPessureIssue& issue) override;
  void reportHeatIndexIssue(const HeatIndexIssue& issue) override;
  void reportAltitudeIssue(const AltitudeIssue& issue) override;
  // Shock events have uploads of their own; nothing is stored here.
  void reportShockEventIssue(const std::shared_ptr<MOShockEvent>& shockEvent) override;
  void reportDistanceTravelledIssue(const DistanceTravelledIssue& issue) override;
  void reportOperationTimeIssue(const OperationTimeIssue& issue) override;
};

}  // namespace tessaryn
