// The attributes and file actions a program is spawned with, for the
// command and for the push companion: each setting is checked, and the
// first that fails is kept, so that nothing is ever started without it.
#pragma once

#include <spawn.h>

#include <optional>
#include <string>

class SpawnSettings {
 public:
  SpawnSettings();
  ~SpawnSettings();
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // Notes `error`, the result of the setting `what`, unless one failed
  // before.
  void Check(int error, const char* what);

  // The first setting that failed, as "WHAT: REASON", and its error; empty
  // while every one held.
  struct Failure {
    int error;
    std::string text;
  };
  const std::optional<Failure>& Failed() const { return failed_; }

  posix_spawnattr_t* Attributes() { return &attributes_; }
  posix_spawn_file_actions_t* Actions() { return &actions_; }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
  bool attributesMade_ = false;
  bool actionsMade_ = false;
  std::optional<Failure> failed_;
};
