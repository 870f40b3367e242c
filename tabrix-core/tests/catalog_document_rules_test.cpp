// The reading rules of the catalog and the documents that hang off it, as the engine's loads read
// them (`json::kCatalogDocumentDialect`), checked on the stored types themselves: whitespace and
// what may follow a document, member names, absent, null, repeated and unknown members, the array
// form, the kinds of numbers, id-keyed maps, words and the nesting limit, each refusal with its
// position.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/record_dialect.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

// The document read back in compact text, or the refusal as printed.
template <class T>
std::string doc(std::string_view in) {
  // The text written back, not the parsed value, is what the cases compare, so one expected string
  // pins both the reading of the input and the member order, defaults and omissions of the writer.
  return test::from_text<T>(in, json::kCatalogDocumentDialect);
}

// The same by the store's own typed read, where it differs.
template <class T>
std::string stored(std::string_view in) {
  // The dialect is picked by the document type here instead of being fixed. For Pins the two reads
  // part at the nesting limit: 500 nested arrays in an unknown member are refused by `doc` and
  // passed over by this one.
  return test::from_text<T>(in, json::document_dialect<T>());
}

using test::expect_refusals;
using test::Refusal;

// `{"current":1,"x":` then `levels` nested arrays, then `}`.
std::string pins_with_deep_unknown(std::size_t levels) {
  // The text before the first bracket is 17 characters long, so bracket n stands at column 17 + n.
  // The nesting cases depend on that sum: changing the prefix moves their expected columns.
  return R"({"current":1,"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// What Pins writes when `current` alone was given: `latest` and the empty maps are left out, while
// the two counters are written with their defaults, 2 and 1. Cases below reuse it wherever the
// other input must leave no trace.
constexpr std::string_view kOnlyCurrent = R"({"current":1,"nextVersion":2,"nextGeneration":1})";

// The limit counts open levels, with the record's own brace as level 1. 126 arrays reach level 127
// and are read; the 127th would be level 128 and is refused at its own bracket, column 17 + 127 =
// 144. 500 arrays give the same column, because reading stops at the first bracket past the limit.
TEST(CatalogDocumentRules, Nesting) {
  const Refusal cases[] = {
      // The record is the first level: an unknown value may take levels 2 to 127.
      {doc<Pins>, pins_with_deep_unknown(126), std::string(kOnlyCurrent)},
      {doc<Pins>, pins_with_deep_unknown(127), "recursion limit exceeded at line 1 column 144"},
      {doc<Pins>, pins_with_deep_unknown(500), "recursion limit exceeded at line 1 column 144"},
      // The store's own typed read passes over an unknown value of any depth.
      {stored<Pins>, pins_with_deep_unknown(500), std::string(kOnlyCurrent)},
  };
  // Despite the helper's name, a case may expect success: the third member is either the compact
  // text of an accepted document or the exact refusal, position included.
  expect_refusals(cases);
}

TEST(CatalogDocumentRules, WhatMayStandAroundADocument) {
  // A value of the wrong kind is reported at its last byte, as with the six characters of `"pins"`
  // at column 6, whereas a byte that cannot start a value is reported where it stands.
  const Refusal cases[] = {
      {doc<Pointer>, "{\"manifest\":9}\n   ", R"({"manifest":9})"},
      {doc<Pointer>, " \t\r\n[9]", R"({"manifest":9})"},
      {doc<Pointer>, R"({"manifest":9}{"manifest":9})", "trailing characters at line 1 column 15"},
      {doc<Pointer>, "{\"manifest\":9}\n[9]", "trailing characters at line 2 column 1"},
      {doc<Pointer>, "", "EOF while parsing a value at line 1 column 0"},
      {doc<Pointer>, " \n\t ", "EOF while parsing a value at line 2 column 2"},
      // Whitespace is the four bytes JSON names, nothing else.
      {doc<Pointer>, "\f[9]", "expected value at line 1 column 1"},
      {doc<Pointer>, "9", "invalid type: integer `9`, expected struct Pointer at line 1 column 1"},
      {doc<Pins>, R"("pins")", "invalid type: string \"pins\", expected struct Pins at line 1 column 6"},
  };
  expect_refusals(cases);
}

// A repeated name is refused at its closing quote: 14 characters up to the comma plus the 10 of
// `"manifest"` give column 24. That is why the malformed value `x` in the next case changes
// nothing. A missing member can be known only when the record closes, so its position is the
// closing brace, column 14 for `{"Manifest":9}`.
TEST(CatalogDocumentRules, MemberNames) {
  // The catalog case shows that `nextSnapshotId` fills the same member as `nextSavedVersionId`.
  // The refusal uses the latter name even though the former came first, and its column 75 is the
  // closing quote of the second one. A name that differs in case or has a trailing space is simply
  // unknown, so it is skipped and the real member is then missing.
  const Refusal cases[] = {
      // Names match exactly, after their escapes are decoded.
      {doc<Pointer>, R"({"Manifest":9})", "missing field `manifest` at line 1 column 14"},
      {doc<Pointer>, R"({"m\u0061nifest":9})", R"({"manifest":9})"},
      {doc<Pointer>, R"({"manifest ":9})", "missing field `manifest` at line 1 column 15"},
      // A known member given twice is refused even with the same value, before its value is read;
      // an unknown one may repeat.
      {doc<Pointer>, R"({"manifest":9,"manifest":9})", "duplicate field `manifest` at line 1 column 24"},
      {doc<Pointer>, R"({"manifest":9,"manifest":x})", "duplicate field `manifest` at line 1 column 24"},
      {doc<Pointer>, R"({"x":1,"x":[{}],"manifest":9})", R"({"manifest":9})"},
      // A member and its second name together: refused under the member's own name.
      {doc<Catalog>, R"({"nextReportId":1,"nextDatasetId":1,"nextSnapshotId":1,"nextSavedVersionId":2})",
       "duplicate field `nextSavedVersionId` at line 1 column 75"},
      {doc<Pointer>, R"({9:9})", "key must be a string at line 1 column 2"},
      {doc<Pointer>, R"({"manifest" 9})", "expected `:` at line 1 column 13"},
      {doc<Pointer>, R"({"manifest":9 "x":1})", "expected `,` or `}` at line 1 column 15"},
      {doc<Pointer>, R"({"manifest":9,})", "trailing comma at line 1 column 15"},
      {doc<Pointer>, R"({"manifest":9)", "EOF while parsing an object at line 1 column 13"},
      {doc<Pointer>, R"({"manif)", "EOF while parsing a string at line 1 column 7"},
      {doc<Pins>, R"({"current":1,"saved":{"3":[4)", "EOF while parsing a list at line 1 column 28"},
  };
  expect_refusals(cases);
}

// Null is refused at different columns by kind. A number reads the whole word first and reports
// its last byte: in the `nextVersion` case null covers columns 28 to 31, so 31 is given. A word
// member accepts a string or an object and stops at the first byte, so for `grantRule` it is
// column 72, the `n`. A misspelt null is a syntax refusal at the byte that breaks it, here the
// brace at column 26.
TEST(CatalogDocumentRules, AbsentAndNullMembers) {
  // The manifest case lacks `version`, `commitId` and `createdAt` together. Moving `version`
  // within the type would change which name is reported.
  const Refusal cases[] = {
      // Optional: absent and null read as nothing. Defaulted: absent reads as the default, null
      // is refused as a value of the wrong kind ("expected value" for a word).
      {doc<Pins>, R"({"current":1,"latest":null})", std::string(kOnlyCurrent)},
      {doc<Pins>, R"({"current":1,"nextVersion":null})", "invalid type: null, expected u64 at line 1 column 31"},
      {doc<Pins>, R"({"current":1,"latest":nul})", "expected ident at line 1 column 26"},
      {doc<Catalog>, R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"grantRule":null})",
       "expected value at line 1 column 72"},
      // The first required member missing in declaration order is named.
      {doc<DatasetManifest>, R"({"generation":1,"recordCount":0,"nextRecordId":1,"nextSeq":0})",
       "missing field `version` at line 1 column 61"},
  };
  expect_refusals(cases);
}

// Elements are matched to members by place, in declaration order, so reordering the members of a
// type changes what its array form means. Pins has eight places: a ninth element is refused as
// trailing characters at its first byte, and a bare comma after the eighth as a trailing comma,
// both at column 25.
TEST(CatalogDocumentRules, ArrayForm) {
  // The length in a refusal is the zero-based place of the first required member without an
  // element, not always the number of elements given. For `["p"]`, FileRef takes `path` from place
  // 0, lets `seq` at place 1 default, and fails on `checksum` at place 2, so one element is
  // reported as length 2.
  const Refusal cases[] = {
      // It may stop after the last required member; the rest take nothing or their defaults.
      {doc<Pins>, "[1]", std::string(kOnlyCurrent)},
      {doc<Pins>, "[1,null,{},{},{},{},2,1,0]", "trailing characters at line 1 column 25"},
      {doc<Pins>, "[1,null,{},{},{},{},2,1,]", "trailing comma at line 1 column 25"},
      {doc<Pointer>, "[]", "invalid length 0, expected struct Pointer with 1 element at line 1 column 2"},
      {doc<ConnectionField>, R"(["a"])", "invalid length 1, expected struct ConnectionField with 2 elements at line 1 column 5"},
      // A defaulted member before a required one: the place of the required one is given.
      {doc<FileRef>, R"(["p"])", "invalid length 2, expected struct FileRef with 5 elements at line 1 column 5"},
  };
  expect_refusals(cases);
}

// Three refusals differ for numbers. A fraction, an exponent, a minus zero or an integer past
// 18446744073709551615 counts as floating point and is a wrong type, even where its value is
// whole, as with 5.0 and 1e3. An integer outside the member's range, such as -1 for u64 or
// 4294967296 for u32, is an invalid value. A leading zero is bad syntax, reported at the digit
// after it.
TEST(CatalogDocumentRules, NumbersWordsAndIdMaps) {
  // Map keys are numbers inside quotes, and each failure has its own message: a key that does not
  // begin as a number is refused at its opening quote, while `1a` reads the 1 and then finds `a`
  // where the closing quote must be, at column 26. A word may stand as an object with one member
  // and a null value; a second member in that object is refused.
  const Refusal cases[] = {
      {doc<Pointer>, R"({"manifest":18446744073709551615})", R"({"manifest":18446744073709551615})"},
      {doc<Pointer>, R"({"manifest":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 32"},
      {doc<Pointer>, R"({"manifest":5.0})", "invalid type: floating point `5.0`, expected u64 at line 1 column 15"},
      {doc<Pointer>, R"({"manifest":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 15"},
      {doc<Pointer>, R"({"manifest":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 14"},
      {doc<Pointer>, R"({"manifest":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {doc<Pointer>, R"({"manifest":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 15"},
      {doc<Pins>, R"({"current":1,"nextGeneration":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
      {doc<Pins>, R"({"current":1,"nextGeneration":01})", "invalid number at line 1 column 32"},
      // Id maps: kept in id order, a repeated id keeps its later value.
      {doc<Pins>, R"({"current":1,"shares":{"3":30,"1":10,"2":20}})",
       R"({"current":1,"shares":{"1":10,"2":20,"3":30},"nextVersion":2,"nextGeneration":1})"},
      {doc<Pins>, R"({"current":1,"shares":{"1":10,"1":11}})",
       R"({"current":1,"shares":{"1":11},"nextVersion":2,"nextGeneration":1})"},
      {doc<Pins>, R"({"current":1,"shares":{"a":1}})",
       "invalid value: expected key to be a number in quotes at line 1 column 24"},
      {doc<Pins>, R"({"current":1,"shares":{"1a":1}})", "expected `\"` at line 1 column 26"},
      {doc<Pins>, R"({"current":1,"shares":{"-1":1}})", "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      // Words: the word, or an object of the word alone with null; the unknown-word refusal lists
      // two words joined by "or", more as "one of".
      {doc<Catalog>, R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"grantRule":{"highest":null}})",
       R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"reports":{},"datasets":{},"nextFolderId":1,)"
       R"("folders":{},"nextGroupId":1,"groups":{},"nextConnectionId":1,"connections":{},"nextSummaryCalcId":1,)"
       R"("summaryCalcs":{},"nextSavedQueryId":1,"nextReplayQueryId":1,"grantRule":"highest"})"},
      {doc<Catalog>, R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"grantRule":"lowest"})",
       "unknown variant `lowest`, expected `nearest` or `highest` at line 1 column 79"},
      {doc<Grant>, R"({"mode":"owner","grantedBy":1})",
       "unknown variant `owner`, expected one of `view`, `edit`, `manage`, `admin` at line 1 column 15"},
      {doc<Grant>, R"({"mode":{"edit":null,"view":null},"grantedBy":1})", "expected value at line 1 column 20"},
      {doc<Grant>, R"({"mode":1,"grantedBy":1})", "expected value at line 1 column 9"},
  };
  expect_refusals(cases);
}


// --- The records each document holds, as these loads read them

constexpr std::string_view kT = "2024-03-05T14:07:09Z";

// An absent `seq` reads as 0 and is written out, whereas an empty `fieldIds` is left out again, so
// reading and writing need not give back the same text. Checksums are u32 and counts u64; the
// largest value of each is accepted here, and for counts one more is refused.
TEST(CatalogDocumentReads, FileChunkAndIndexReferences) {
  // IndexRef has eight places with the list `fieldIds` at the third, so the nested `[3,4]` counts
  // as one element and the 9 at column 24 is the ninth, one too many.
  const Refusal cases[] = {
      {doc<FileRef>, R"(["p",7,1,2,3])", R"({"path":"p","seq":7,"checksum":1,"count":2,"bytes":3})"},
      {doc<FileRef>, R"({"seq":1,"count":2,"bytes":3})", "missing field `path` at line 1 column 29"},
      {doc<FileRef>, R"({"path":"p","checksum":4294967295,"count":18446744073709551615,"bytes":0,"x":{"y":[1]}})",
       R"({"path":"p","seq":0,"checksum":4294967295,"count":18446744073709551615,"bytes":0})"},
      {doc<FileRef>, R"({"path":"p","checksum":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 26"},
      {doc<FileRef>, R"({"path":"p","checksum":"12"})", "invalid type: string \"12\", expected u32 at line 1 column 27"},
      {doc<FileRef>, R"({"path":"p","checksum":1,"count":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 53"},
      // The reader takes what the writer gave: no check of a range's ends or of a count.
      {doc<ChunkRef>, R"({"path":"p","checksum":1,"count":0,"bytes":3,"minRecordId":9,"maxRecordId":2})",
       R"({"path":"p","checksum":1,"count":0,"bytes":3,"minRecordId":9,"maxRecordId":2})"},
      {doc<IndexRef>, R"({"filterId":1,"fieldId":2,"fieldIds":[],"indexGeneration":3,"path":"p","checksum":4,)"
                      R"("bytes":5,"builtThroughSeq":6})",
       R"({"filterId":1,"fieldId":2,"indexGeneration":3,"path":"p","checksum":4,"bytes":5,"builtThroughSeq":6})"},
      {doc<IndexRef>, R"([1,2,[3,4],5,"p",6,7,8,9])", "trailing characters at line 1 column 24"},
  };
  expect_refusals(cases);
}

// Gives the first `elements` members of a dataset manifest in array form. At most 16 may be asked
// for, since the index into the list is not checked.
std::string manifest_array(std::size_t elements) {
  // The order must match the declaration order of DatasetManifest. The values equal those of the
  // `manifest` text in the test below, so both forms must write the same result. The thirteenth
  // element, the creation time, is the last required one.
  const std::string all[] = {"1", "2", "[]", "[]", "[]", "[]", "[]", "3", "4", "5", "\"c\"", "null",
                             "\"" + std::string(kT) + "\"", "null", "null", "{\"kind\":\"stored\"}"};
  std::string out = "[";
  for (std::size_t i = 0; i < elements; ++i) out += (i == 0 ? "" : ",") + all[i];
  return out + "]";
}

// Values are checked as they are read, missing members when the record closes. So a bad
// `createdAt` is reported although `version` is missing too, and a `generation` of 4294967296 is
// refused at column 55 before the absent counts are noticed.
TEST(CatalogDocumentReads, PinsManifestsAndPointers) {
  // Without its closing brace this text is 122 characters long. Columns expected for members added
  // by `with` build on that: `,"origin":null` adds 14, which gives 136.
  const std::string manifest = R"({"version":1,"generation":2,"recordCount":3,"nextRecordId":4,"nextSeq":5,)"
                               R"("commitId":"c","createdAt":"2024-03-05T14:07:09Z"})";
  // The five lists are written even when empty, unlike the maps of Pins. The optional members are
  // left out when they hold nothing, and so is an origin of kind `stored`: the 16-element array
  // that spells it out writes this same text.
  const std::string manifest_written =
      R"({"version":1,"generation":2,"chunks":[],"deltas":[],"history":[],"indexes":[],"indexDeltas":[],)"
      R"("recordCount":3,"nextRecordId":4,"nextSeq":5,"commitId":"c","createdAt":"2024-03-05T14:07:09Z"})";
  // Puts one or more members before the closing brace. They land after all the members of
  // `manifest`, so the columns of those do not move.
  const auto with = [&](std::string_view member) {
    return manifest.substr(0, manifest.size() - 1) + "," + std::string(member) + "}";
  };
  // For the array form, 13 elements reach the creation time and are enough, and all 16 give the
  // same document. With 12 the last one is an optional null, so the required creation time at
  // place 12 is missing, reported at the closing bracket, column 35.
  const Refusal cases[] = {
      {doc<Pins>, R"({"current":4})", R"({"current":4,"nextVersion":2,"nextGeneration":1})"},
      {doc<Pins>, "[4]", R"({"current":4,"nextVersion":2,"nextGeneration":1})"},
      {doc<Pins>, "{}", "missing field `current` at line 1 column 2"},
      {doc<Pins>, "[]", "invalid length 0, expected struct Pins with 8 elements at line 1 column 2"},
      {doc<Pins>, R"({"current":1,"shares":null})", "invalid type: null, expected a map at line 1 column 26"},
      {doc<Pins>, R"({"current":1,"shares":{"7":3,"7":5},"runs":{"a":1}})",
       R"({"current":1,"shares":{"7":5},"runs":{"a":1},"nextVersion":2,"nextGeneration":1})"},
      {doc<Pins>, R"({"current":1,"saved":{"12":[3,4]}})",
       R"({"current":1,"saved":{"12":[3,4]},"nextVersion":2,"nextGeneration":1})"},
      {doc<Pins>, R"({"current":1,"saved":{"12":3}})", "invalid type: integer `3`, expected a sequence at line 1 column 28"},
      {doc<Pins>, R"({"current":1,"nextGeneration":4294967295})",
       R"({"current":1,"nextVersion":2,"nextGeneration":4294967295})"},

      {doc<DatasetManifest>, manifest, manifest_written},
      {doc<DatasetManifest>, with(R"("origin":null)"),
       "invalid type: null, expected internally tagged enum ManifestOrigin at line 1 column 136"},
      {doc<DatasetManifest>, with(R"("origin":"stored")"),
       "invalid type: string \"stored\", expected internally tagged enum ManifestOrigin at line 1 column 140"},
      {doc<DatasetManifest>, with(R"("importId":null,"lastImportAt":null,"expiresAt":null)"), manifest_written},
      {doc<DatasetManifest>, with(R"("history":null)"), "invalid type: null, expected a sequence at line 1 column 137"},
      {doc<DatasetManifest>, R"({"generation":2,"recordCount":3,"nextRecordId":4,"nextSeq":5,"createdAt":"x"})",
       "input contains invalid characters at line 1 column 76"},
      {doc<DatasetManifest>, R"({"generation":2,"recordCount":3,"nextRecordId":4,"nextSeq":5})",
       "missing field `version` at line 1 column 61"},
      {doc<DatasetManifest>, R"({"version":1,"generation":2,"recordCount":3,"nextRecordId":4,"nextSeq":5,)"
                             R"("createdAt":"2024-03-05T14:07:09Z"})",
       "missing field `commitId` at line 1 column 108"},
      {doc<DatasetManifest>, manifest_array(13), manifest_written},
      {doc<DatasetManifest>, manifest_array(16), manifest_written},
      {doc<DatasetManifest>, manifest_array(12),
       "invalid length 12, expected struct DatasetManifest with 16 elements at line 1 column 35"},
      {doc<DatasetManifest>, R"({"version":18446744073709551615,"generation":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 55"},

      {doc<Pointer>, R"({"manifest":9,"note":"x"})", R"({"manifest":9})"},
      {doc<Pointer>, "[9]", R"({"manifest":9})"},
  };
  expect_refusals(cases);
}

TEST(CatalogDocumentReads, ReportSummariesLinksAndGrants) {
  // Left open, without its brace, so that members can be added. It is 123 characters long, which
  // makes the value of an added `grants` member start at column 134 and its first key at column
  // 135.
  const std::string head = R"({"reportId":3,"name":"S","version":1,"datasetCount":0,"createdAt":"2024-03-05T14:07:09Z",)"
                           R"("updatedAt":"2024-03-05T14:07:09Z")";
  // Here the optional members are written as null, where the dataset manifest leaves them out. An
  // empty `grants` map is not written at all, so the `{}` case expects this text too.
  const std::string written = head + R"(,"deleted":false,"folderId":null,"datasetIds":[],"publicLink":null,)"
                                     R"("embed":null,"kind":"dashboard"})";
  const auto summary = [&](std::string_view member) { return head + "," + std::string(member) + "}"; };
  // The column in a refusal tells how far the key was read: 135 is the opening quote, and 137 is
  // the second character inside the quotes, as for `-7`, `07` and `7 `.
  const auto grants = [&](std::string_view map) { return summary(R"("grants":)" + std::string(map)); };
  // The cut of 19 characters removes `"kind":"dashboard"}` and the cut of 1 the closing brace
  // alone; both depend on `kind` being written last when there are no grants. For PublicLink,
  // `[true]` skips two optional places and fails on `setBy` at place 3, hence length 3. Times with
  // an offset are stored in UTC, so 16:07:09+02:00 comes back as 14:07:09Z.
  const Refusal cases[] = {
      {doc<ReportSummary>, head + "}", written},
      {doc<ReportSummary>, summary(R"("kind":"printable")"),
       written.substr(0, written.size() - 19) + R"("kind":"printable"})"},
      {doc<ReportSummary>, summary(R"("kind":null)"), "invalid type: null, expected a string at line 1 column 135"},
      {doc<ReportSummary>, R"({"reportId":3,"name":"S","version":1})", "missing field `datasetCount` at line 1 column 37"},
      {doc<ReportSummary>, grants(R"({"12":["edit",1],"7":{"mode":"view","grantedBy":2}})"),
       written.substr(0, written.size() - 1) +
           R"(,"grants":{"7":{"mode":"view","grantedBy":2},"12":{"mode":"edit","grantedBy":1}}})"},
      {doc<ReportSummary>, grants(R"({"7":["edit",1],"7":["view",2]})"),
       written.substr(0, written.size() - 1) + R"(,"grants":{"7":{"mode":"view","grantedBy":2}}})"},
      {doc<ReportSummary>, grants("{}"), written},
      {doc<ReportSummary>, grants(R"({"":["view",1]})"),
       "invalid value: expected key to be a number in quotes at line 1 column 135"},
      {doc<ReportSummary>, grants(R"({"me":["view",1]})"),
       "invalid value: expected key to be a number in quotes at line 1 column 135"},
      {doc<ReportSummary>, grants(R"({"-7":["view",1]})"), "invalid value: integer `-7`, expected u64 at line 1 column 137"},
      {doc<ReportSummary>, grants(R"({"07":["view",1]})"), "invalid number at line 1 column 137"},
      {doc<ReportSummary>, grants(R"({"7 ":["view",1]})"), "expected `\"` at line 1 column 137"},
      {doc<ReportSummary>, grants("[]"), "invalid type: sequence, expected a map at line 1 column 133"},
      {doc<ReportSummary>, grants("null"), "invalid type: null, expected a map at line 1 column 137"},

      {doc<Grant>, R"({"mode":"View","grantedBy":1})",
       "unknown variant `View`, expected one of `view`, `edit`, `manage`, `admin` at line 1 column 14"},
      {doc<Grant>, R"({"mode":{"edit":null},"grantedBy":1})", R"({"mode":"edit","grantedBy":1})"},
      {doc<Grant>, R"({"grantedBy":1,"share":null,"mode":"admin"})", R"({"mode":"admin","grantedBy":1})"},
      {doc<Grant>, R"({"grantedBy":1})", "missing field `mode` at line 1 column 15"},

      {doc<PublicLink>, R"([true,null,null,7,"2024-03-05T16:07:09+02:00"])",
       R"({"enabled":true,"groupId":null,"expiresAt":null,"setBy":7,"setAt":"2024-03-05T14:07:09Z","createdBy":0})"},
      {doc<PublicLink>, "[true]", "invalid length 3, expected struct PublicLink with 10 elements at line 1 column 6"},
      {doc<PublicLink>, R"({"enabled":true,"setBy":7,"setAt":"2024-03-05T14:07:09Z","createdBy":null})",
       "invalid type: null, expected u64 at line 1 column 73"},
      {doc<PublicLink>, R"({"enabled":true,"setBy":7,"setAt":"2024-03-05T14:07:09Z","recipients":{)"
                        R"("b":{"label":"B","createdBy":1,"createdAt":"2024-03-05T14:07:09Z"},)"
                        R"("a":{"label":"A1","createdBy":1,"createdAt":"2024-03-05T14:07:09Z"},)"
                        R"("a":["A2",2,"2024-03-05T14:07:09Z"]}})",
       R"({"enabled":true,"groupId":null,"expiresAt":null,"setBy":7,"setAt":"2024-03-05T14:07:09Z","createdBy":0,)"
       R"("recipients":{"a":{"label":"A2","createdBy":2,"createdAt":"2024-03-05T14:07:09Z","openCount":0},)"
       R"("b":{"label":"B","createdBy":1,"createdAt":"2024-03-05T14:07:09Z","openCount":0}}})"},
      {doc<PublicLink>, R"({"setBy":7})", "missing field `enabled` at line 1 column 11"},
      {doc<PublicLink>, R"({"enabled":true,"setBy":7,"setAt":"2024-03-05T14:07:09Z","recipients":{)"
                        R"("\u00e5":["A",1,"2024-03-05T14:07:09Z"]}})",
       R"({"enabled":true,"groupId":null,"expiresAt":null,"setBy":7,"setAt":"2024-03-05T14:07:09Z","createdBy":0,)"
       R"("recipients":{"å":{"label":"A","createdBy":1,"createdAt":"2024-03-05T14:07:09Z","openCount":0}}})"},
      {doc<EmbedSetting>, R"({"setAt":"2024-03-05T14:07:09Z"})", "missing field `signedIn` at line 1 column 32"},
      {doc<EmbedSetting>, R"([false,["https://a.example"],7,"2024-03-05T14:07:09Z"])",
       R"({"signedIn":false,"origins":["https://a.example"],"setBy":7,"setAt":"2024-03-05T14:07:09Z"})"},
      {doc<LinkRecipient>, R"({"label":"A","createdBy":1})", "missing field `createdAt` at line 1 column 27"},
      {doc<GuestShare>, R"(["2024-03-05T14:07:09Z"])",
       R"({"sharedAt":"2024-03-05T14:07:09Z","emailSent":false,"openCount":0})"},
      {doc<GuestShare>, R"({"sharedAt":"2024-03-05T14:07:09Z"})",
       R"({"sharedAt":"2024-03-05T14:07:09Z","emailSent":false,"openCount":0})"},
      // A summary is not checked against the id it is kept under; one bad grant fails the catalog.
      {doc<Catalog>, R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"reports":{"5":)" + head + "}}}",
       R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"reports":{"5":)" + written +
           R"(},"datasets":{},"nextFolderId":1,"folders":{},"nextGroupId":1,"groups":{},"nextConnectionId":1,)"
           R"("connections":{},"nextSummaryCalcId":1,"summaryCalcs":{},"nextSavedQueryId":1,"nextReplayQueryId":1})"},
      {doc<Catalog>, R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"reports":{"5":)" +
                         grants(R"({"7":["owner",1]})") + "}}",
       "unknown variant `owner`, expected one of `view`, `edit`, `manage`, `admin` at line 1 column 220"},
  };
  // In the last case the summary starts at column 75 of the catalog, so its columns shift by 74
  // and the bad word `owner` ends at 220.
  expect_refusals(cases);
}

}  // namespace
}  // namespace tabrix::core
