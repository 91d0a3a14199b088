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
// The data root's services lock (service_manager::lock_data_root) is held
// from before the stop until the deletion is over: the one the manager in the
// slot holds when it is of this data root, else one taken here, so that
// another shell neither runs services on this database nor starts them
// while its files go.
//
// Errors: the poisoned-lock text (nothing stopped or deleted); "Failed to
// reset the database: <db> is a symbolic link, ..." when db is a link
// (nothing stopped or deleted: the files it leads to are not the data
// root's); "Failed to reset the database: the local services of this data
// root are already running in process N" when another process holds the
// services lock (nothing stopped or deleted); the stop's error when a
// service could not be stopped (nothing deleted); "Failed to reset the
// database: <home>/services.lock: <system text>" when the
// services lock cannot be taken (a folder in its place, say; nothing stopped
// or deleted); "Failed to list <db>: <system text>" when db cannot be listed,
// a file in its place for one (the services stay stopped).
Result<CleanupResult> reset_database(const framework::AppHandle& app, const config::AppConfig& config);

}  // namespace marrowby::maintenance
