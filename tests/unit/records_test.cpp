/*
 * Checks the text layer between HTTP bodies and the server's records. Reading turns a body into a
 * record or into an error that carries a status and the answer text: 400 when the body is not JSON
 * at all, 422 when it is JSON of the wrong shape. Writing is checked as whole strings, so key
 * order and the absence of spaces count as part of the contract.
 */
#include <gtest/gtest.h>

#include "server/records.hpp"

namespace wrenlet {
namespace {

constexpr const char* deserialize_prefix = "Failed to deserialize the JSON body into the target type: ";
constexpr const char* parse_prefix = "Failed to parse the request body as JSON: ";

// The integer rows sit just past the limits: 9223372036854775808 is one above the largest i64 and
// 4294967296 one above the largest u32. 1e3 is refused although its value is whole, because an
// exponent makes it a floating point number. Each row asks for a fragment of the message and not
// the full text.
TEST(IncomingTrackBody, RejectsWhatDoesNotFitWithStatusAndReaderText) {
    const struct {
        const char* body;
        unsigned status;
        const char* prefix;
        const char* mentions;
    } cases[] = {
        {"", 400, parse_prefix, "line 1"},
        {"{\"artist\":\"A\",", 400, parse_prefix, "line 1"},
        {"{\"artist\":\"A\",\"track\":\"T\"} x", 400, parse_prefix, "line 1"},
        {"{\"artist\":\"A\",\"track\":\"\xFF\"}", 400, parse_prefix, "UTF-8"},
        {"{\"track\":\"T\"}", 422, deserialize_prefix, "missing field `artist`"},
        {"{\"artist\":null,\"track\":\"T\"}", 422, deserialize_prefix, "invalid type: null"},
        {"{\"artist\":\"A\",\"track\":\"T\",\"started_at\":1.5}", 422, deserialize_prefix, "floating point `1.5`"},
        {"{\"artist\":\"A\",\"track\":\"T\",\"started_at\":1e3}", 422, deserialize_prefix, "expected i64"},
        {"{\"artist\":\"A\",\"track\":\"T\",\"started_at\":9223372036854775808}", 422, deserialize_prefix, "i64"},
        {"{\"artist\":\"A\",\"track\":\"T\",\"schema_version\":-1}", 422, deserialize_prefix, "expected u32"},
        {"{\"artist\":\"A\",\"track\":\"T\",\"schema_version\":4294967296}", 422, deserialize_prefix, "u32"},
        {"{\"artist\":\"A\",\"track\":\"T\",\"track\":\"U\"}", 422, deserialize_prefix, "duplicate field `track`"},
        {"{\"artist\":5,\"track\":\"T\"}", 422, deserialize_prefix, "integer `5`, expected a string"},
        {"[1,2,3]", 422, deserialize_prefix, "invalid length 3, expected struct IncomingTrack with 16 elements"},
        {"\"text\"", 422, deserialize_prefix, "expected struct IncomingTrack"},
    };
    for (const auto& c : cases) {
        auto result = read_incoming_track(c.body);
        // Must be ASSERT: error() may not be read from a result that holds a value.
        ASSERT_FALSE(result) << c.body;
        EXPECT_EQ(result.error().status, c.status) << c.body;
        EXPECT_TRUE(result.error().body.starts_with(c.prefix)) << result.error().body;
        EXPECT_NE(result.error().body.find(c.mentions), std::string::npos) << result.error().body;
    }
}

TEST(IncomingTrackBody, AcceptsObjectsAndPositionalArrays) {
    auto minimal = read_incoming_track(
        "{\"artist\":\" A \",\"track\":\"T\",\"duration\":215,\"extra\":{\"deep\":[1,{}]},"
        "\"album\":null}");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->artist, " A ");  // trimming is the handlers' job
    // A whole number is accepted for a floating point field, while the reverse, 1.5 for
    // started_at, is an error.
    EXPECT_EQ(minimal->duration, 215.0);
    // A null album and an absent cover_url both read as an empty optional. For artist, null is an
    // error.
    EXPECT_FALSE(minimal->album);
    EXPECT_FALSE(minimal->cover_url);
    EXPECT_FALSE(minimal->started_at);

    // An array is read by position and needs all 16 elements, with null for the empty ones. Here
    // the 5th is event_id, the 10th started_at, the 13th track and the 16th duration, so moving a
    // field in the record changes what such a body means.
    auto positional = read_incoming_track(
        "[1,\"ext\",\"1.0\",\"play\",\"e1\",10,\"u\",11,\"r\",100,130,\"A\",\"T\",null,null,1.5]");
    ASSERT_TRUE(positional) << positional.error().body;
    EXPECT_EQ(positional->schema_version, 1u);
    EXPECT_EQ(positional->event_id, "e1");
    EXPECT_EQ(positional->started_at, 100);
    EXPECT_EQ(positional->track, "T");
    EXPECT_EQ(positional->duration, 1.5);
}

TEST(ExtensionPingBody, EmptyObjectIsAValidHeartbeat) {
    auto ping = read_extension_ping("{}");
    ASSERT_TRUE(ping);
    EXPECT_FALSE(ping->popup_only);
    EXPECT_FALSE(ping->delivery_owner);

    auto full = read_extension_ping("{\"popup_only\":true,\"reload_likely_needed\":null}");
    ASSERT_TRUE(full);
    // The field is an optional bool, so absent, false and true stay three different answers.
    EXPECT_EQ(full->popup_only, true);
    EXPECT_FALSE(full->reload_likely_needed);

    auto wrong = read_extension_ping("{\"popup_only\":\"yes\"}");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().status, 422u);
}

TEST(JsonMediaType, AcceptsJsonAndJsonSuffixes) {
    // Letter case and anything after a semicolon do not matter. A suffix type needs a name before
    // the plus, so application/+json is refused below.
    for (const char* ok : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                           "application/ld+json", "application/vnd.x+json;v=1"}) {
        EXPECT_TRUE(is_json_content_type(ok)) << ok;
    }
    for (const char* no : {"", "text/plain; charset=utf-8", "text/json", "application/jsonx",
                           "application/+json", "application"}) {
        EXPECT_FALSE(is_json_content_type(no)) << no;
    }
}

TEST(Answers, AreCompactWithKeysInOrder) {
    EXPECT_EQ(to_json(HealthResponse{}),
              R"({"ok":true,"app":"wrenlet_popup","version":"0.1.2","extension_connected":false,"extension_last_seen_at":null})");
    // The ping answer is the health answer with one more key at the end, so a change to the health
    // keys shows in both strings.
    EXPECT_EQ(to_json(PingResponse{HealthResponse{true, 1700000000}}),
              R"({"ok":true,"app":"wrenlet_popup","version":"0.1.2","extension_connected":true,"extension_last_seen_at":1700000000,"popup_only_supported":true})");
    // The argument sets new_track; ok and accepted are written as true beside it.
    EXPECT_EQ(to_json(TrackResponse{true}), R"({"ok":true,"accepted":true,"new_track":true})");
}

}  // namespace
}  // namespace wrenlet
