/*
 * Checks that the summary built from a saved document repeats the few catalog members and the
 * update time, and leaves out the long text, the version and the editor.
 */
#include "tabrix-core/saved_query.hpp"

#include <gtest/gtest.h>

namespace tabrix::core {
namespace {

TEST(SavedQuerySummary, CarriesOnlyTheCatalogMembers) {
  SavedQueryDoc doc{7, "Top customers", SavedQueryFolder::Shared, 11, std::string(100000, 'q'), 3,
                    *UtcDateTime::from_unix_seconds(1000), *UtcDateTime::from_unix_seconds(2000), 12};
  const SavedQuerySummary first = saved_query_summary(doc);
  EXPECT_EQ(first, (SavedQuerySummary{7, "Top customers", SavedQueryFolder::Shared, 11,
                                      *UtcDateTime::from_unix_seconds(2000)}));

  // Saving again changes the summary only where the catalog shows it.
  doc.text = "other";
  doc.version = 4;
  doc.updated_by = 13;
  doc.updated_at = *UtcDateTime::from_unix_seconds(3000);
  doc.folder = SavedQueryFolder::Mine;
  SavedQuerySummary second = saved_query_summary(doc);
  EXPECT_EQ(second.updated_at, *UtcDateTime::from_unix_seconds(3000));
  EXPECT_EQ(second.folder, SavedQueryFolder::Mine);
  // With its time and folder put back, the second summary must equal the first as a whole, so the
  // new text, version and editor left no trace in it.
  second.updated_at = first.updated_at;
  second.folder = first.folder;
  EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace tabrix::core
