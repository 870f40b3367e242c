#include "tabrix-core/dataset/pii.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tabrix::core {
namespace {

TEST(PersonalField, WordRule) {
  const char* personal[] = {
      "Email", "E-Mail Address", "HomePhone", "mobile_no", "SSN", "Social_Security_Number",
      "TaxID", "Passport No", "BirthDate", "DOB", "Street Address", "Postcode", "ZIP", "Cell",
      "Cell Number", "home-cell", "socialsecurity", "social security", "tax-id", "tax id",
      "TIN", "tin (vat)", "x.dob", "ClassName", "Zipper", "IPAddress",
      "social\xE2\x80\x93security",  // one character between, however many bytes it takes
      "\xCE\xA3 \xC3\x9F cell", "D\xC3\x96" "B DOB",  // "Σ ß cell", "DÖB DOB"
  };
  for (const char* name : personal) EXPECT_TRUE(looks_like_personal_field(name)) << name;

  const char* not_personal[] = {
      "Excel", "Cellar", "Cell_No", "Tinted", "Dobson", "ValidFrom", "Social Sec No",
      "Tax Payer Id", "cell2", "\xC3\xA9" "cell", "cell\xE2\x85\xA0",  // é and Roman numeral one
      "tax--id", "Amount", "", "\xC3\x89MAIL", "D\xC3\x96" "B",  // ÉMAIL, DÖB
  };
  for (const char* name : not_personal) EXPECT_FALSE(looks_like_personal_field(name)) << name;
}

TEST(PersonalSample, EmailShape) {
  const char* emails[] = {"a@b.c", "  a@b.c\t", "\xC2\xA0" "a@b.c", "a@b..c", "first.last@x.y.org"};
  for (const char* t : emails) EXPECT_TRUE(looks_like_email(t)) << t;
  const char* not_emails[] = {"@b.c", "a@.c", "a@b.", "a@bc", "a@b@c.d", "a @b.c", "a@b.c d",
                              "a@b\xC2\xA0.c", "", "   ", "ab.c"};
  for (const char* t : not_emails) EXPECT_FALSE(looks_like_email(t)) << t;
}

TEST(PersonalSample, PhoneShape) {
  const char* numbers[] = {"+12345678901", "555-123-4567", "(555) 123 4567", "123-4567",
                           " +1 (555) 123.4567 ", "+1234567", "123456789012345-"};
  for (const char* t : numbers) EXPECT_TRUE(looks_like_phone_number(t)) << t;
  const char* not_numbers[] = {"5551234567",       "12-34",          "+1234567890123456",
                               "1234-5678-9012-3456", "555/123/4567", "++12345678",
                               "555-123-456x",     "",               "+123456",
                               "1234567 ext",     "12\t34567-89"};
  for (const char* t : not_numbers) EXPECT_FALSE(looks_like_phone_number(t)) << t;
}

// The shapes at their edges, each case with what both tests say of it.
TEST(PersonalSample, EdgesOfTheTwoShapes) {
  struct Case {
    const char* text;
    bool email;
    bool phone;
  };
  const Case cases[] = {
      {"5551234567", false, false},        // ten digits, no "+", no separator
      {"+1 555 123 4567", false, true},    // "+" then 11 digits in groups
      {"+15551234567", false, true},       // "+" then digits alone
      {"(555) 123-4567", false, true},     // parentheses and dashes around 10 digits
      {"123-45", false, false},            // 5 digits
      {"+123456789012345", false, true},   // 15 digits
      {"+1234567890123456", false, false}, // 16
      {"+ 555 123 4567", false, true},     // the "+" may stand apart
      {"555+123+4567", false, false},      // only a leading "+"
      {"@example.com", false, false},      // "@" first
      {"ann@example.", false, false},      // the part after "@" ends with its "."
      {"ann@.com", false, false},          // ... or starts with its only "."
      {"ann@mail.example.com", true, false},
      {"ann smith@example.com", false, false},
      {"ann@ex@ample.com", false, false},  // two "@"
      {"\t ann@example.com \xE2\x80\xA8", true, false},  // White_Space around, U+2028 included
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looks_like_email(c.text), c.email) << c.text;
    EXPECT_EQ(looks_like_phone_number(c.text), c.phone) << c.text;
  }
}

TEST(PersonalSample, CountingSkipsBlanks) {
  PersonalSampleCounts counts;
  for (const char* v : {"", "  \xE3\x80\x80", "n/a", " a@b.c ", "555-123-4567", "5551234567"})
    count_personal_sample(counts, v);
  EXPECT_EQ(counts, (PersonalSampleCounts{4, 2}));
}

TEST(PersonalDataMatches, AskFieldPolicyHasTheLastWord) {
  DatasetSchema schema;
  const std::set<std::string> found = {"email", "phone"};
  EXPECT_EQ(personal_data_matches(schema, found), found);  // no Ask settings

  schema.ask = AskSettings{};
  schema.ask->field_policy = {{"Email", AiFieldPolicy::Allow},
                              {"Salary", AiFieldPolicy::Exclude},
                              {"\xC3\x9C" "BER", AiFieldPolicy::Exclude}};
  EXPECT_EQ(personal_data_matches(schema, found),
            (std::set<std::string>{"phone", "salary", "\xC3\xBC" "ber"}));

  // Two spellings of one name: the later in byte order ("Email" after "EMAIL") decides.
  schema.ask->field_policy = {{"EMAIL", AiFieldPolicy::Exclude}, {"Email", AiFieldPolicy::Allow}};
  EXPECT_EQ(personal_data_matches(schema, {}), std::set<std::string>{});
}

TEST(PersonalMask, MasksAddressesAndLongDigitRunsThenCuts) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"call 5551234567 or ann@example.com", "call ####### or ***@***"},
      {"code 123456 ok", "code 123456 ok"},
      {"id 1234567 and 12345678901234567890", "id ####### and #######"},
      {"a  b@c.d  ", "a  ***@***  "},  // runs of spaces are kept
      {std::string(60, 'x'), std::string(40, 'x')},
      {"+1-555-1234567", "+1-555-#######"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_personal_text(c.text), c.shown) << c.text;

  std::string wide;
  for (int i = 0; i < 45; ++i) wide += "\xE2\x82\xAC";  // 45 euro signs, 3 bytes each
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "\xE2\x82\xAC";
  EXPECT_EQ(mask_personal_text(wide), forty);
  // A cut never splits a character, whatever bytes come before it.
  EXPECT_EQ(mask_personal_text(std::string(39, 'x') + "\xE2\x82\xAC" "y"),
            std::string(39, 'x') + "\xE2\x82\xAC");
}

}  // namespace
}  // namespace tabrix::core
