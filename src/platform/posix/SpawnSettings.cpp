/*
 * Initialises the spawn attributes and file actions, and destroys only those whose init returned
 * 0; Check keeps the first failing setting as its error and text.
 */
#include "platform/posix/SpawnSettings.h"

#include <cstring>

SpawnSettings::SpawnSettings() {
  const int attributes = posix_spawnattr_init(&attributes_);
  attributesMade_ = attributes == 0;
  Check(attributes, "spawn attributes");
  const int actions = posix_spawn_file_actions_init(&actions_);
  actionsMade_ = actions == 0;
  Check(actions, "spawn actions");
}

SpawnSettings::~SpawnSettings() {
  if (actionsMade_) posix_spawn_file_actions_destroy(&actions_);
  if (attributesMade_) posix_spawnattr_destroy(&attributes_);
}

void SpawnSettings::Check(int error, const char* what) {
  // A later failure never overwrites the first one kept.
  if (error == 0 || failed_) return;
  failed_ = Failure{error, std::string(what) + ": " + std::strerror(error)};
}
