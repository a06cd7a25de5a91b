/*
 * Checks the parsers for DMX ports, DMX inputs, the merger, the output ports and source, and the
 * remote inputs against small JSON pages. Each test after the first hands a table of cases to
 * expectPages, together with the log capture, the parser, and the function name and message that
 * go with a failed parse. A case pairs a page with the records it must give, or with nullopt and
 * the error text where the page can't be read. Expected records start from a new record or from
 * the page defaults, and only the members that differ are set.
 */
#include <gtest/gtest.h>

#include "CapturedLogLines.h"
#include "TolvexJsonParser.h"
#include "TolvexPageFixtures.h"

namespace {

using namespace tolvex;
using tolvex::test::expectPages;
using tolvex::test::page;
using tolvex::test::recordWith;

class TolvexDmxRecords : public ::testing::Test {
 protected:
  // GoogleTest constructs the fixture anew for each test, so every test works with a capture
  // object of its own.
  mx::test::CapturedLogLines log;
};

// A port element without members: the page defaults, which differ from a new port's.
DmxPort pagePort() {
  // Just the three universes are overridden. The other members keep a new record's values, so a
  // changed member initialiser in DmxPort also changes what the tables below expect.
  return recordWith<DmxPort>([](DmxPort& p) {
    p.universe = 0;
    p.mergeUniverse = 0;
    p.resendUniverse = 0;
  });
}

DmxInput pageInput() {
  // An input differs in its send value too: 255 in a new record, but 0 when the page leaves it
  // out.
  return recordWith<DmxInput>([](DmxInput& i) {
    i.sendValue = 0;
    i.universe = 0;
    i.mergeUniverse = 0;
  });
}

TEST_F(TolvexDmxRecords, PageDefaultsAndNewRecordDefaultsDiffer) {
  const DmxPort fresh;
  EXPECT_EQ(fresh.universe, 1);
  EXPECT_EQ(fresh.mergeUniverse, 1);
  EXPECT_EQ(fresh.resendUniverse, 1);
  // Copied by value, because the parse result is a temporary that is gone after this statement and
  // a reference into it would dangle.
  const DmxPort fromPage = TolvexJsonParser::parseDmxPorts("[{}]")->front();
  EXPECT_EQ(fromPage.universe, 0);
  EXPECT_EQ(fromPage.mergeUniverse, 0);
  EXPECT_EQ(fromPage.resendUniverse, 0);
  // A member absent from the page is not simply zero: the send value is 255, the range runs from 1
  // to 512, and status and device count are -1.
  EXPECT_EQ(fromPage.sendValue, 255);
  EXPECT_EQ(fromPage.cueResend, 1);
  EXPECT_EQ(fromPage.resendProtocol, 2);
  EXPECT_EQ(fromPage.priority, 100);
  EXPECT_EQ(fromPage.rangeFrom, 1);
  EXPECT_EQ(fromPage.rangeTo, 512);
  EXPECT_EQ(fromPage.offsetAddr, 1);
  EXPECT_EQ(fromPage.emergencyLevel, 255);
  EXPECT_EQ(fromPage.status, -1);
  EXPECT_EQ(fromPage.deviceCount, -1);

  EXPECT_EQ(DmxInput{}.sendValue, 255);
  EXPECT_EQ(DmxInput{}.universe, 1);
  EXPECT_EQ(TolvexJsonParser::parseDmxInputs("[{}]")->front().sendValue, 0);
  EXPECT_EQ(TolvexJsonParser::parseDmxInputs("[{}]")->front().universe, 0);
}

TEST_F(TolvexDmxRecords, DmxPortsPage) {
  // The values fill the members in declaration order, so moving or inserting a member in DmxPort
  // shifts the numbers that follow, often without a compile error.
  const DmxPort portA{"Port A", 1, 2, 128, 0, 1, 4, 1, 1, 5, 6, 0, 1, 150, 1, 10, 200, 3, 2, 1, 50};
  const DmxPort portB = recordWith<DmxPort>(
      [](DmxPort& p) {
        p.label = "Port B";
        p.universe = 2;
        p.mode = 1;
      },
      pagePort());
  const DmxPort universe3 = recordWith<DmxPort>([](DmxPort& p) { p.universe = 3; }, pagePort());
  using Ports = std::vector<DmxPort>;
  // A member of the wrong kind gives nullopt for the whole page, not a shorter list: in [{},7] the
  // good first element is lost as well. An empty list is a successful parse with no records, which
  // is different from nullopt.
  expectPages<Ports>(
      log, "parseDmxPorts", "Failed to parse DmxPorts JSON", TolvexJsonParser::parseDmxPorts,
      {
          {"every member, in the envelope", page("DMXPorts.envelope.json"), Ports{portA, portB}},
          {"{} and a universe", page("DMXPorts.defaults.json"), Ports{pagePort(), universe3}},
          {"70000 in the 16-bit universe, true, 5.9", R"([{"ptUniverse":70000,"ptRDM":true,
            "ptPriority":5.9,"ptEmergencyLevel":-1}])",
           Ports{recordWith<DmxPort>(
               [](DmxPort& p) {
                 // Numbers are cut to the member's width, not clamped or refused: 70000 - 65536 =
                 // 4464, and -1 becomes 255 in 8 bits. The fraction of 5.9 is dropped without
                 // rounding, and true is read as 1.
                 p.universe = 4464;
                 p.rdm = 1;
                 p.priority = 5;
                 p.emergencyLevel = 255;
               },
               pagePort())}},
          {"empty list", "[]", Ports{}},
          {"universe as a string", page("DMXPorts.universe-string.json"), std::nullopt,
           "type must be number, but is string"},
          {"universe null", R"([{"ptUniverse":null}])", std::nullopt,
           "type must be number, but is null"},
          {"an element that is no object", R"([{},7])", std::nullopt,
           "cannot use at() with number"},
          {"status members are not read here", R"([{"gtPortStatus":3}])", Ports{pagePort()}},
      });
}

TEST_F(TolvexDmxRecords, DmxInputPagesShareOneReader) {
  const DmxInput input1{"Input 1", 1, 120, 2, 1, 64, 9, 1, 3, 1, 2, 10, 1, 5, 2, 100};
  using Inputs = std::vector<DmxInput>;
  expectPages<Inputs>(
      log, "parseDmxInputs", "Failed to parse DmxInputs JSON", TolvexJsonParser::parseDmxInputs,
      {
          {"every member and {}", page("DMXInputab.json"), Inputs{input1, pageInput()}},
          {"text where a number belongs", R"([{"ptMergeProtocol":"1"}])", std::nullopt,
           "type must be number, but is string"},
      });
  // Builds on pageInput, so both Pellow inputs are expected to hold page defaults in everything
  // but label and universe.
  auto pellow = [](const char* label, uint16_t universe) {
    return recordWith<DmxInput>(
        [&](DmxInput& i) {
          i.label = label;
          i.universe = universe;
        },
        pageInput());
  };
  // The Pellow parser reads the same members and differs in the function name and message of its
  // failures. The page names here differ only in the case of their last two letters, so keep that
  // case when editing them.
  expectPages<Inputs>(log, "parseDmxInputsPellow", "Failed to parse Pellow DmxInputs JSON",
                      TolvexJsonParser::parseDmxInputsPellow,
                      {
                          {"Pellow page", page("DMXInputAB.json"),
                           Inputs{pellow("Pellow A", 4), pellow("Pellow B", 5)}},
                          {"the same reader", page("DMXInputab.json"), Inputs{input1, pageInput()}},
                          {"label as a number", R"([{"ptLabel":1}])", std::nullopt,
                           "type must be string, but is number"},
                      });
}

TEST_F(TolvexDmxRecords, MergeOutputAndRemoteSettingsPages) {
  // The merger's members that are missing from the page become 0, except for the sixth and seventh
  // values, the range 1 to 512, and the 1 before them. The parser doesn't compare the two ends of
  // the range, so 600 to 512 comes through as it is.
  expectPages<DmxMerge>(
      log, "parseDmxMerge", "Failed to parse DmxMerge JSON", TolvexJsonParser::parseDmxMerge,
      {
          {"merger", page("DMXInputMerger.json"), DmxMerge{5, 30, 60, 6, 2, 3, 400}},
          {"{}", "{}", DmxMerge{0, 0, 0, 0, 1, 1, 512}},
          {"range from above range to is kept", R"({"MergerRangeFrom":600})",
           DmxMerge{0, 0, 0, 0, 1, 600, 512}},
          {"mode as an object", R"({"MergerMode":{}})", std::nullopt,
           "type must be number, but is object"},
      });
  using Outputs = std::vector<OutputPort>;
  // An object in place of the list is an error for this parser, whereas parseRemoteInputs answers
  // the same mistake with an empty list.
  expectPages<Outputs>(
      log, "parseOutputPorts", "Failed to parse OutputPorts JSON",
      TolvexJsonParser::parseOutputPorts,
      {
          {"8-bit send value and {}", page("OutputPorts.json"),
           Outputs{OutputPort{2, 44, 17, 10, 90, 1, 255, 3}, OutputPort{0, 0, 1, 0, 100, 0, 0, 0}}},
          {"an object", R"({"ptMode":1})", std::nullopt, "type must be array, but is object"},
      });
  // The source's universe is cut to 16 bits like a port's: 70000 becomes 4464.
  expectPages<OutputSource>(
      log, "parseOutputSource", "Failed to parse OutputSource JSON",
      TolvexJsonParser::parseOutputSource,
      {
          {"universe 70000", page("OutputSource.json"), OutputSource{1, 4464}},
          {"{}", "{}", OutputSource{0, 0}},
          {"protocol as an array", R"({"ptProtocol":[1]})", std::nullopt,
           "type must be number, but is array"},
      });
  // The priority keeps its low 8 bits: 300 - 256 = 44.
  expectPages<RemoteInputSettings>(
      log, "parseRemoteInputSettings", "Failed to parse RemoteInputsSetting JSON",
      TolvexJsonParser::parseRemoteInputSettings,
      {
          {"priority", page("RemoteInputsSetting.json"), RemoteInputSettings{3}},
          {"300 in 8 bits", R"({"rmInputPriority":300})", RemoteInputSettings{44}},
          {"text", R"({"rmInputPriority":"3"})", std::nullopt,
           "type must be number, but is string"},
      });
}

TEST_F(TolvexDmxRecords, RemoteInputsPage) {
  const RemoteInput first = recordWith<RemoteInput>([](RemoteInput& r) {
    // The index is the input's place in the list, counted from 0; the form written for a node
    // counts from 1.
    r.index = 0;
    r.actionEvent = 1;
    r.actionCueNum = 4;
    r.actionCueMode = 2;
    r.actionPresetNum = 3;
    r.actionUserPresetNum = 2;
    r.actionSendValue = 200;
    r.actionSendLevel = 100;
    r.triggerSource = 1;
    r.sourcePortNum = 2;
    r.sourcePort = 1;
    r.sourceArtNetUniverse = 7;
    r.sourceSacnUniverse = 7;
    r.sourceUniverse = 7;
  });
  const RemoteInput second = recordWith<RemoteInput>([](RemoteInput& r) {
    r.index = 1;
    r.sourceArtNetUniverse = 9;
    r.sourceUniverse = 9;
  });
  const RemoteInput third = recordWith<RemoteInput>([](RemoteInput& r) {
    r.index = 2;
    r.sourceAddress = 20;
  });
  using Inputs = std::vector<RemoteInput>;
  // Two spellings of the address member are read, and a wrong kind in one of them fails the page
  // even if the other is present. The sACN universe alone sets just its own member and leaves
  // sourceUniverse as it was.
  expectPages<Inputs>(
      log, "parseRemoteInputs", "Failed to parse RemoteInputs JSON",
      TolvexJsonParser::parseRemoteInputs,
      {
          {"three inputs numbered from 0", page("RemoteInputs.json"), Inputs{first, second, third}},
          {"upper-case address alone", R"([{"rmSourceAddress":10}])",
           Inputs{recordWith<RemoteInput>([](RemoteInput& r) { r.sourceAddress = 10; })}},
          {"sACN universe alone", R"([{"rmSourcesACNUniverse":5}])",
           Inputs{recordWith<RemoteInput>([](RemoteInput& r) { r.sourceSacnUniverse = 5; })}},
          {"common universe kept to 16 bits", R"([{"rmSourceUniverse":65537}])",
           Inputs{recordWith<RemoteInput>([](RemoteInput& r) {
             // The common universe fills all three universe members, each after the cut to 16
             // bits: 65537 - 65536 = 1.
             r.sourceArtNetUniverse = 1;
             r.sourceSacnUniverse = 1;
             r.sourceUniverse = 1;
           })}},
          {"not a list", R"({"rmActionEvent":1})", Inputs{}},
          {"wrong kind beside the other spelling", page("RemoteInputs.address-text.json"),
           std::nullopt, "type must be number, but is string"},
          {"an element that is no object", R"([{},"x"])", std::nullopt,
           "cannot use at() with string"},
      });
}

}  // namespace
