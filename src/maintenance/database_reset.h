#pragma once
// The database reset: stops the local services and deletes the back-end
// database, every file directly inside <home>/db.
#include "config/app_config.h"
#include "framework/app.h"
#include "maintenance/cleanup.h"
#include "support/result.h"

namespace marrowby::maintenance {

// With no <home>/db (or one that cannot be looked at) answers 0 and touches
// nothing. Otherwise holds back every start of the services
// (service_manager::hold_starts, waiting for a start in progress) and holds
// the service-manager slot from the stop through the deletion, so that no
// service runs while the files go; the services are stopped (stop_all on the
// manager in the slot, which stays there) and never started again here.
//
// Then deletes the entries of db: a symbolic link is removed as a link and
// adds nothing (what it names is neither counted nor touched); a sub-folder
// stays, with everything in it, and adds nothing; every other entry adds its
// length once deleted. An entry that could not be deleted fails the reset
// with "Failed to delete <path>: <system text>" (several joined by "; ")
// after the other entries have been deleted.
//
// Errors: the poisoned-lock text (nothing stopped or deleted); the stop's
// error when a service could not be stopped (nothing deleted); the system's
// text when db cannot be listed (the services stay stopped).
Result<CleanupResult> reset_database(const framework::AppHandle& app, const config::AppConfig& config);

}  // namespace marrowby::maintenance
