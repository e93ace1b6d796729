// The schema-table reader and comparison, against a small schema built at
// run time into a pool of the test's own.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testsupport/schema_table.h"

namespace {

namespace pb = google::protobuf;

// The schema as a FileDescriptorProto in text format: two messages, one service and two file
// options. kShopTable below describes the same schema in the table's line format.
constexpr char kShopProto[] = R"(
  name: "shop.proto" package: "shop" syntax: "proto2"
  options { java_outer_classname: "ShopService" cc_generic_services: true }
  message_type { name: "Item"
    field { name: "id" number: 1 label: LABEL_REQUIRED type: TYPE_INT64 }
    field { name: "tags" number: 2 label: LABEL_REPEATED type: TYPE_STRING } }
  message_type { name: "Order"
    field { name: "items" number: 1 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".shop.Item" } }
  service { name: "Shop" method { name: "Place" input_type: ".shop.Order" output_type: ".shop.Item" } }
)";

constexpr char kShopTable[] = R"(# the shop
file shop.proto proto2 shop
option java_outer_classname ShopService
option cc_generic_services true

message Item
  field 1 id required int64
  field 2 tags repeated string
message Order
  field 1 items repeated Item

service Shop
  rpc Place Order Item
)";

// Each TEST_F gets a fresh fixture and so a fresh pool_. Building "shop.proto" again in another
// test therefore never meets a file of that name already in the pool.
class SchemaTableTest : public ::testing::Test {
 protected:
  const pb::FileDescriptor* Build(const std::string& text) {
    pb::FileDescriptorProto proto;
    EXPECT_TRUE(pb::TextFormat::ParseFromString(text, &proto));
    // BuildFile gives null when the proto does not build, so callers assert a non-null result
    // before they use it.
    return pool_.BuildFile(proto);
  }

  // The table text written to a file of the test's folder, and read.
  static testsupport::SchemaTable Load(const std::string& text) {
    // The temporary stream closes at the end of this statement, before the load reads the file.
    // trunc makes each case replace the previous text, and reports then name "shop.table".
    std::ofstream("shop.table", std::ios::trunc) << text;
    return testsupport::LoadSchemaTable("shop.table");
  }

  // Only the first occurrence is replaced. A missing `from` fails the test and returns the text
  // unchanged, so a stale case cannot pass quietly.
  static std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  }

  pb::DescriptorPool pool_;
};

TEST_F(SchemaTableTest, AMatchingTableHasNoDifferences) {
  const pb::FileDescriptor* file = Build(kShopProto);
  ASSERT_NE(file, nullptr);
  const testsupport::SchemaTable table = Load(kShopTable);
  ASSERT_EQ(table.error, "");
  EXPECT_EQ(table.package, "shop");
  ASSERT_EQ(table.messages.size(), 2u);
  EXPECT_EQ(table.messages[1].fields[0].line, 10);
  EXPECT_EQ(testsupport::CompareSchema(table, file), std::vector<std::string>());
  EXPECT_EQ(testsupport::PlainSchemaFaults(file), std::vector<std::string>());
}

// Each change of the table is reported once, at its line.
TEST_F(SchemaTableTest, EachDifferenceIsReportedWithItsTableLine) {
  const pb::FileDescriptor* file = Build(kShopProto);
  ASSERT_NE(file, nullptr);
  const struct {
    const char* from;
    const char* to;
    const char* report;
  } cases[] = {
      {"proto2 shop", "proto2 store", "shop.table: package: the table has store, the build shop"},
      {"ShopService", "Store",
       "shop.table:3: option java_outer_classname: the table has Store, the build ShopService"},
      {"option cc_generic_services true\n", "",
       "shop.table: the build sets option cc_generic_services true, the table not"},
      {"1 id required int64", "1 id required int32",
       "shop.table:7: Item field 1: the table has id required int32, the build id required int64"},
      {"  field 2 tags repeated string\n", "",
       "shop.table:6: Item field 2: the table has (none), the build tags repeated string"},
      {"items repeated Item", "items repeated shop.Item",
       "shop.table:10: Order field 1: the table has items repeated shop.Item, the build items "
       "repeated Item"},
      {"rpc Place Order Item", "rpc Place Item Item",
       "shop.table:13: Shop rpc 1: the table has Place(Item) returns (Item), the build "
       "Place(Order) returns (Item)"},
      {"service Shop", "service Store",
       "shop.table:12: service 1: the table has Store, the build Shop"},
  };
  // Each case changes one piece of the table and must give exactly one report. A line that was
  // removed is reported without a number (cc_generic_services) or at its message's line (tags at
  // 6). A message type written with its package ("shop.Item") counts as a difference.
  for (const auto& c : cases) {
    // On failure, the trace shows which replacement was active.
    SCOPED_TRACE(c.to);
    const testsupport::SchemaTable table = Load(Replace(kShopTable, c.from, c.to));
    ASSERT_EQ(table.error, "");
    EXPECT_EQ(testsupport::CompareSchema(table, file), std::vector<std::string>{c.report});
  }

  // Two messages in the other order: both positions differ.
  const std::string swapped = Replace(
      Replace(kShopTable,
              "message Item\n  field 1 id required int64\n  field 2 tags repeated string\n", ""),
      "\nservice",
      "message Item\n  field 1 id required int64\n  field 2 tags repeated string\n\nservice");
  const std::vector<std::string> report = testsupport::CompareSchema(Load(swapped), file);
  ASSERT_EQ(report.size(), 2u) << ::testing::PrintToString(report);
  EXPECT_EQ(report[0],
            "shop.table:6: message 1 in declaration order: the table has Order, the build Item");
}

TEST_F(SchemaTableTest, ATableThatCannotBeReadNamesItsLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"message Item\n", "shop.table:1: the file line must come first: message Item"},
      {"file a.proto proto2 a\nfield 1 id required int64\n",
       "shop.table:2: field outside a message"},
      {"file a.proto proto2 a\nmessage M\n field 1 id needed int64\n", "shop.table:3: bad label"},
      {"file a.proto proto2 a\nmessage M\n field 1 id required\n", "shop.table:3: bad field line"},
      {"file a.proto proto2 a\nrpc Get A B\n", "shop.table:2: rpc outside a service"},
      {"file a.proto proto2 a\nenum Colour\n", "shop.table:2: unknown line"},
      {"# only a comment\n", "shop.table: no file line"},
  };
  // The error must begin with the expected text (rfind at 0). CompareSchema on an unreadable table
  // returns that error alone, even without a file to compare against.
  for (const auto& c : cases) {
    const testsupport::SchemaTable table = Load(c.text);
    EXPECT_EQ(table.error.rfind(c.error, 0), 0u) << table.error;
    EXPECT_EQ(testsupport::CompareSchema(table, nullptr), std::vector<std::string>{table.error});
  }
  // A missing file needs only to mention "cannot open" somewhere in its error.
  EXPECT_NE(testsupport::LoadSchemaTable("no-such.table").error.find("cannot open"),
            std::string::npos);
}

TEST_F(SchemaTableTest, PlainSchemaFaultsNameWhatAPlainSchemaMustNotHave) {
  // Each of the three constructs that a plain schema must not have appears here once: an enum, a
  // nested message and a field default.
  const pb::FileDescriptor* file = Build(R"(
    name: "fancy.proto" package: "fancy" syntax: "proto2"
    enum_type { name: "Colour" value { name: "RED" number: 0 } }
    message_type { name: "Paint"
      field { name: "shade" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 default_value: "3" }
      nested_type { name: "Inner" } }
  )");
  ASSERT_NE(file, nullptr);
  // The expected vector sits in parentheses because its commas would otherwise split the macro
  // arguments. The faults come in the order enums, nested messages, default values.
  EXPECT_EQ(
      testsupport::PlainSchemaFaults(file),
      (std::vector<std::string>{"fancy.proto: has enums", "fancy.proto: Paint has nested messages",
                                "fancy.proto: Paint.shade has a default value"}));
}

}  // namespace
