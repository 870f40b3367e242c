/*
 * Pins the exact wording of store error texts and the mapping by which a refused object-store put
 * becomes a document-store error, so a change in either shows up here.
 */
#include "tabrix-store/store_error.hpp"

#include <gtest/gtest.h>

namespace tabrix::store {
namespace {

TEST(StoreError, Texts) {
  core::json::Error syntax{core::json::Error::Category::Syntax, "expected value", 1, 3, {}};
  struct Case {
    StoreError error;
    std::string_view text;
  } cases[] = {
      {StoreError::conflict("u7//catalog.json"), "conditional write conflict at u7//catalog.json"},
      {StoreError::already_exists("u7/a"), "already exists: u7/a"},
      {StoreError::json("u7/a", syntax), "corrupt json at u7/a: expected value at line 1 column 3"},
      {StoreError::object_store(ObjectStoreError::generic("SharedFileStore", "timed out waiting for the write lock /r/a.qvrlock")),
       "timed out waiting for the write lock /r/a.qvrlock"},
      {StoreError::config("no documents folder"), "configuration: no documents folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// Errors name the caller's path, not the object path it was mapped to.
TEST(StoreError, PutRefusalsBecomeTheDocumentStoresOwnKinds) {
  // The two spellings differ on purpose: a mapping that took the path from the object-store error
  // would yield `u7/a.json` and fail the comparison.
  EXPECT_EQ(store_error_of_put("u7//a.json", ObjectStoreError::precondition("u7/a.json", "the object changed since it was read")),
            StoreError::conflict("u7//a.json"));
  EXPECT_EQ(store_error_of_put("u7//a.json", ObjectStoreError::already_exists("u7/a.json", "the object already exists")),
            StoreError::already_exists("u7//a.json"));
  // A generic failure says nothing about the put's condition, so it is wrapped whole and keeps its
  // own text.
  auto io = ObjectStoreError::generic("SharedFileStore", "/r/u7: Permission denied");
  EXPECT_EQ(store_error_of_put("u7/a.json", io), StoreError::object_store(io));
  // The kind alone decides; an empty message is still a conflict.
  EXPECT_TRUE(store_error_of_put("x", ObjectStoreError::precondition("x", "")).is_conflict());
}

}  // namespace
}  // namespace tabrix::store
