/*
 * Checks JsonCodec on a workflow snapshot: a paused snapshot with a completed task and a retry
 * record encodes to an exact JSON document and decodes back equal, and malformed documents come
 * back as Serialization errors whose display gives the parser's message and position.
 */
#include <gtest/gtest.h>

#include "velmor/persistence/serialization/json.h"

namespace velmor::persistence::serialization::json {
namespace {

using core::WorkflowSnapshot;

WorkflowSnapshot paused_snapshot() {
  WorkflowSnapshot s;
  s.instance_id = "order-42";
  s.definition_hash = "9f2c41";
  core::WorkflowSnapshotState::Paused paused;
  paused.reason = "maintenance";
  paused.paused_at = *core::DateTime::parse_rfc3339("2025-01-15T10:31:05.250Z");
  // Bytes fields encode as arrays of byte values, so this output "1" appears as [49] and the
  // initial input "{}" below as [123,125].
  paused.completed_tasks["validate"] = core::TaskResult{"validate", core::Bytes::copy_of("1")};
  paused.position = core::ExecutionPosition::AtTask{"charge"};
  paused.last_completed_task_id = "validate";
  s.state = paused;
  s.created_at = 1736937000;
  s.updated_at = 1736937065;
  s.initial_input = core::Bytes::copy_of("{}");
  // The positional fields are attempts, policy, last_error, last_failed_worker and next_retry_at,
  // as the expected document names them; the empty optionals encode as null.
  s.task_retries["charge"] =
      core::TaskRetryState{1, core::RetryPolicy{2, core::Duration{1, 0}, 2.0f, std::nullopt},
                           "ValueError: card declined", std::nullopt,
                           *core::DateTime::parse_rfc3339("2025-01-15T10:31:01.004211Z")};
  return s;
}

TEST(JsonCodec, EncodesTheDocumentAndDecodesItBack) {
  auto encoded = JsonCodec::encode(paused_snapshot());
  ASSERT_TRUE(encoded.has_value());
  // The exact text pins field order, the 2.0 float form and fractional seconds kept to their
  // written precision.
  EXPECT_EQ(
      encoded->view(),
      R"({"instance_id":"order-42","definition_hash":"9f2c41","state":{"Paused":{"reason":"maintenance","paused_by":null,"paused_at":"2025-01-15T10:31:05.250Z","completed_tasks":{"validate":{"task_id":"validate","output":[49]}},"position":{"AtTask":{"task_id":"charge"}},"last_completed_task_id":"validate"}},"created_at":1736937000,"updated_at":1736937065,"initial_input":[123,125],"task_retries":{"charge":{"attempts":1,"policy":{"max_retries":2,"initial_delay":{"secs":1,"nanos":0},"backoff_multiplier":2.0,"max_delay":null},"last_error":"ValueError: card declined","last_failed_worker":null,"next_retry_at":"2025-01-15T10:31:01.004211Z"}}})");
  auto decoded = JsonCodec::decode(encoded->view());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  // Comparing with a freshly built snapshot shows the round trip loses nothing.
  EXPECT_EQ(*decoded, paused_snapshot());
}

TEST(JsonCodec, RefusalBecomesASerializationError) {
  struct Case {
    std::string_view document;
    std::string_view display;
  };
  // The third case gives Completed as a bare string, a unit variant, where the state needs an
  // object.
  const Case cases[] = {
      {"", "Serialization error: EOF while parsing a value at line 1 column 0"},
      {R"({"instance_id":"a"})",
       "Serialization error: missing field `definition_hash` at line 1 column 19"},
      {R"({"instance_id":"a","definition_hash":"h","state":"Completed"})",
       "Serialization error: invalid type: unit variant, expected struct variant at line 1 "
       "column 61"},
  };
  for (const auto& c : cases) {
    auto decoded = JsonCodec::decode(c.document);
    ASSERT_FALSE(decoded.has_value()) << c.document;
    EXPECT_EQ(decoded.error().kind, BackendError::Kind::Serialization);
    EXPECT_EQ(decoded.error().display(), c.display);
  }
}

}  // namespace
}  // namespace velmor::persistence::serialization::json
