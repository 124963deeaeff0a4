#pragma once
// BackendError: the one error of every store operation. It carries its kind
// and one text (and a mark that tells a checkpoint refused as too large from
// the other Serialization errors); display() renders the text into the kind's
// template, which is what callers (and Python) finally see.
//
// Immutable: share freely across threads.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmor::persistence {

struct BackendError {
  enum class Kind : std::uint8_t {
    // A snapshot is missing (text: the instance id), a task claim is missing
    // (text: the claim key) or a query that expected a row got none.
    NotFound,
    // Writing or reading the snapshot document failed.
    Serialization,
    // Every other store failure: a poisoned lock, a claim of another worker,
    // claim time arithmetic, a database error.
    Backend,
    // A cancel request for a workflow that already ended (text: the state text).
    CannotCancel,
    // A pause request for a workflow that ended (text: the state text), or a
    // refused unpause (text: the refusal).
    CannotPause,
  };

  Kind kind = Kind::Backend;
  std::string message;
  // Set on the Serialization error of a store that refused a snapshot's
  // document as longer than it can ever take, before any of it was sent.
  // Unlike a document that does not encode or decode, or a store that is
  // away, it is a final answer about that snapshot: the same save is refused
  // at every try, so a runner ends the run failed on it rather than leave
  // the run at its last checkpoint, where it would be refused again.
  bool checkpoint_too_large = false;

  static BackendError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static BackendError serialization(std::string text) {
    return {Kind::Serialization, std::move(text)};
  }
  static BackendError refused_checkpoint(std::string text) {
    return {Kind::Serialization, std::move(text), true};
  }
  static BackendError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  static BackendError cannot_cancel(std::string text) {
    return {Kind::CannotCancel, std::move(text)};
  }
  static BackendError cannot_pause(std::string text) {
    return {Kind::CannotPause, std::move(text)};
  }

  // The display text: "Snapshot not found: ", "Serialization error: ",
  // "Backend error: ", "Cannot cancel workflow in state: " or
  // "Cannot pause workflow in state: ", followed by the message.
  std::string display() const;

  friend bool operator==(const BackendError&, const BackendError&) = default;
};

// The display template's fixed part for a kind (the text before the message).
std::string_view display_prefix(BackendError::Kind kind);

template <class T>
using BackendResult = std::expected<T, BackendError>;

}  // namespace velmor::persistence
