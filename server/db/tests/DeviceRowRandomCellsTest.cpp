// Seeded random loop over stored device rows (a fuzz target for later: deviceFromRow and
// bindDevice through loadDevices and upsertDevices). Cells of every type and shape must
// never crash a read, and what is read is always a JSON object with the row's id.

#include <SQLiteCpp/Transaction.h>

#include <nlohmann/json.hpp>
#include <random>

#include "CapturedLogLines.h"
#include "StoreTestSupport.h"
#include "repositories/DeviceRepository.h"

using namespace store_test;
using nlohmann::json;

namespace {

// The insert binds by position: entry n of this list is parameter n + 2, because parameter 1 is
// the id. The names are also put into the SQL text, so each must be a column of devices.
const char* const kColumns[] = {"json",
                                "docHash",
                                "stableId",
                                "rdmUid",
                                "deviceName",
                                "rdmDeviceLabel",
                                "ipAddress",
                                "subnetMask",
                                "macAddress",
                                "position",
                                "modelDescription",
                                "manufacturerLabel",
                                "sensorCount",
                                "softwareLabel",
                                "nodeType",
                                "connectionStatus",
                                "isTolvex",
                                "portsJson",
                                "networkInterfacesJson",
                                "dmxPersonalitiesJson",
                                "slotsJson",
                                "sensorsJson",
                                "protocolsJson",
                                "productDetailsJson",
                                "availableLanguagesJson",
                                "tolvexInfoJson"};

// Whole JSON of the wrong kind, cut-off JSON, a number beyond double's range, a lone surrogate and
// fields of the wrong type. The last loop of the test draws from this list with a literal 12,
// which has to stay in step with its length.
const char* const kFragments[] = {"{}",
                                  "[]",
                                  "null",
                                  "{\"a\":",
                                  "[1,2,{\"x\":[]}]",
                                  "\"text\"",
                                  "1e400",
                                  "{\"id\":5}",
                                  "{\"deviceName\":\"\\ud800\"}",
                                  "tru",
                                  "{\"position\":\"seven\"}",
                                  "-0"};

// Source of the random cells. All draws come from one generator, so an added or removed draw
// changes every value after it.
class RandomCells {
 public:
  explicit RandomCells(uint32_t seed) : random_(seed) {}
  // Gives 0 to n - 1, so n must be at least 1: the distribution needs its lower bound not to be
  // above its upper one.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  // Any byte may occur, including NUL and sequences that are not valid UTF-8.
  std::string bytes(size_t length) {
    std::string text(length, '\0');
    for (char& byte : text) byte = char(pick(256));
    return text;
  }
  // One cell of any SQLite type.
  void bind(SQLite::Statement& statement, int index) {
    // pick(7) gives 0 to 6; 6 falls to the default, so the seven shapes are equally likely.
    switch (pick(7)) {
      case 0:
        // bind with an index alone binds NULL.
        statement.bind(index);
        break;
      case 1:
        // A 32-bit draw shifted left by 0 to 39 bits gives sizes from small to the whole 64-bit
        // range. From a shift of 32 on, the top bit can land in the sign, so negative numbers
        // occur too.
        statement.bind(index, int64_t(random_()) << pick(40));
        break;
      case 2:
        statement.bind(index, std::uniform_real_distribution<double>(-1e9, 1e9)(random_));
        break;
      case 3:
        statement.bind(index, bytes(size_t(pick(40))));
        break;
      case 4: {
        std::string blob = bytes(size_t(pick(40)));
        // bind copies the bytes, so the local string may end with this case although the statement
        // is stepped later.
        statement.bind(index, blob.data(), int(blob.size()));
        break;
      }
      case 5:
        statement.bind(index, std::string(kFragments[pick(std::size(kFragments))]));
        break;
      default: {
        json value = json::object({{"deviceName", bytes(3)}, {"ports", json::array({pick(9)})}});
        // The three random bytes are often not valid UTF-8, on which dump throws by default; the
        // replace handler writes a replacement character instead.
        std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
        // Cuts the JSON at a random byte. The + 1 makes the full length possible as well: a text
        // of 20 bytes keeps 0 to 20 of them.
        statement.bind(index, text.substr(0, size_t(pick(int(text.size()) + 1))));
      }
    }
  }

 private:
  std::mt19937 random_;
};

}  // namespace

TEST(DeviceRowRandomCellsTest, ReadsOfRandomRowsNeverCrashAndYieldObjects) {
  TempFolder root;
  Keldra store(optionsIn(root.path()));
  mx::test::CapturedLogLines quiet;
  DeviceRepository devices(store);
  // A fixed seed, so a failing run can be repeated with the same library. The distributions are
  // not specified to the bit by the standard, so another library may draw other rows.
  RandomCells random(20260101);
  // Builds one insert with 27 parameters: the id and the 26 columns of the list. rigId is the
  // literal 'rig'.
  std::string sql = "INSERT INTO devices (id, rigId";
  for (const char* column : kColumns) sql += std::string(", ") + column;
  sql += ") VALUES (?, 'rig'";
  for (size_t i = 0; i < std::size(kColumns); ++i) sql += ", ?";
  sql += ")";

  size_t read = 0;
  for (int round = 0; round < 10; ++round) {
    {
      // The guard is declared first and so released last, after the statement and the transaction
      // have ended.
      auto guard = store.lock();
      SQLite::Transaction transaction(store.database());
      SQLite::Statement insert(store.database(), sql);
      for (int row = 0; row < 25; ++row) {
        insert.bind(1, "r" + std::to_string(round) + "-" + std::to_string(row));
        for (size_t column = 0; column < std::size(kColumns); ++column) {
          // The json cell is NOT NULL: a refused row is fine, it just is not there.
          // Mostly sound cells, so that rows with a few random ones are read and checked.
          const std::string name = kColumns[column];
          // About one json cell in four is random and the others hold a sound object. Of the
          // columns ending in Json one in four is random, of the rest one in three, and the others
          // are NULL. The draw stands before the name test in both conditions, so it is made even
          // for a column the branch does not apply to.
          if (random.pick(4) != 0 && name == "json")
            insert.bind(int(column) + 2, "{\"deviceName\":\"n\"}");
          else if (random.pick(4) != 0 && name.size() > 4 && name.ends_with("Json"))
            insert.bind(int(column) + 2);
          else if (random.pick(3) == 0 || name.ends_with("Json") || name == "json")
            random.bind(insert, int(column) + 2);
          else
            insert.bind(int(column) + 2);
        }
        // The try calls return an error code instead of throwing. A row refused by a constraint is
        // simply skipped, and so is the same error when the reset repeats it.
        insert.tryExecuteStep();
        insert.tryReset();
        insert.clearBindings();
      }
      // A refused insert undoes only its own statement, so the accepted rows of the round are
      // committed.
      transaction.commit();
    }
    std::vector<StoredDevice> loaded;
    // The rows of the earlier rounds are still there, so the set that is checked and copied grows
    // with each round.
    ASSERT_TRUE(devices.loadDevices("rig", loaded));
    read = loaded.size();
    for (const StoredDevice& device : loaded) {
      // parse throws on text that is not JSON, which fails the test.
      json document = json::parse(device.json);
      ASSERT_TRUE(document.is_object());
      // The id comes from the row, even when the stored JSON brings its own, as {"id":5} would.
      EXPECT_EQ(document["id"], device.id);
    }
    // Whatever was read can be stored again and reads back the same.
    ASSERT_TRUE(devices.upsertDevices("copy", loaded));
    std::vector<StoredDevice> copied;
    ASSERT_TRUE(devices.loadDevices("copy", copied));
    // From the second round on, "copy" already holds the earlier rows under the same ids. Equal
    // sizes show that upsertDevices replaced them and did not add duplicates.
    ASSERT_EQ(copied.size(), loaded.size());
    // Compared index by index, so both loads have to return the rows in the same order. The parsed
    // values are compared, not the texts.
    for (size_t i = 0; i < loaded.size(); ++i)
      EXPECT_EQ(json::parse(copied[i].json), json::parse(loaded[i].json));
  }
  EXPECT_GT(read, 0u) << "every random row was refused: the loop checks nothing";
  // Random documents handed to the writer: refused as a whole or stored, never a crash.
  for (int i = 0; i < 200; ++i) {
    // About half are up to 29 random bytes, the other half one of the fragments.
    std::string text = random.pick(2) ? random.bytes(size_t(random.pick(30)))
                                      : std::string(kFragments[random.pick(12)]);
    // The result is left unchecked because both answers are allowed; what counts is that the call
    // returns and that the file passes the check below.
    devices.upsertDevices("docs", {{"d" + std::to_string(i), text}});
  }
  auto guard = store.lock();
  EXPECT_EQ(store.database().execAndGet("PRAGMA integrity_check").getString(), "ok");
}
