/*
 * Checks the functions that judge a firmware or web interface upload by calling them directly with
 * strings and values, so no device or network is needed. A status page is first parsed into an
 * UploadStatus, and a second step weighs that status against the versions read before and after
 * the upload. Where neither settles the matter, the decision stays empty. The table rows run under
 * a SCOPED_TRACE, so a failed check names its row.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "UploadConfirmation.h"

namespace {

using K = FirmwareUpdateKind;
using S = UploadStatus;
using Kind = CommandCheckResult::Kind;
using nlohmann::json;

// Without upload_data=1 the answer is Unknown, whatever the flags say. With it, Firmware looks at
// d_fwuploadflag and WebInterface at d_webuploadflag, while Upgrade needs both at 1 and fails as
// soon as one is 2. So fw=1 alone is Success for Firmware but still Pending for Upgrade.
TEST(UploadConfirmationTest, UploadStatusPageIsReadForWhatTheRequestUpdates) {
  struct Row {
    const char* body;
    K kind;
    S expected;
  };
  const Row rows[] = {
      {"upload_data=1&d_fwuploadflag=2", K::Firmware, S::Failure},
      {"upload_data=1", K::Firmware, S::Pending},
      {"d_fwuploadflag=1", K::Firmware, S::Unknown},
      {"upload_data=1 d_fwuploadflag=1", K::Firmware, S::Success},
      // Success wins when a page carries both flags.
      {"upload_data=1 d_fwuploadflag=2 d_fwuploadflag=1", K::Firmware, S::Success},
      {"upload_data=1 d_fwuploadflag=1", K::WebInterface, S::Pending},
      {"upload_data=1 d_webuploadflag=2", K::WebInterface, S::Failure},
      {"upload_data=1 d_fwuploadflag=1 d_webuploadflag=2", K::Upgrade, S::Failure},
      {"upload_data=1 d_fwuploadflag=1 d_webuploadflag=1", K::Upgrade, S::Success},
      {"upload_data=1 d_fwuploadflag=1", K::Upgrade, S::Pending},
      {"upload_data=1 d_fwuploadflag=1", static_cast<K>(7), S::Unknown},
      {"", K::Upgrade, S::Unknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.body) + " " + firmwareUpdateKindText(row.kind));
    EXPECT_EQ(parseUploadStatus(row.body, row.kind), row.expected);
  }
  EXPECT_STREQ(uploadStatusWord(S::Pending), "pending");
  // A kind cast from a bare number still gets a word here, while parseUploadStatus answers Unknown
  // for such a kind instead of treating it as firmware.
  EXPECT_STREQ(firmwareUpdateKindText(static_cast<K>(9)), "firmware");
}

// A Success or Failure status decides alone: Failure stands even when both versions changed. With
// Pending or Unknown the versions decide. For Upgrade, going from 1.0/2.0 to 1.1/2.0 changes only
// the firmware half, which gives PartialSuccess.
TEST(UploadConfirmationTest, DecisionTakesTheStatusFirstAndThenTheChangedVersions) {
  const UploadVersions before{"1.0", "2.0"};
  const UploadVersions both{"1.1", "2.1"};
  const UploadVersions fwOnly{"1.1", "2.0"};
  const UploadVersions webOnly{"1.0", "2.1"};
  // Empty strings stand for versions that could not be read. They differ from "1.0" but must not
  // count as a change.
  const UploadVersions none{"", ""};
  const json bothObject = {{"firmwareVersion", "1.1"}, {"webVersion", "2.1"}};
  struct Row {
    const char* name;
    S status;
    K kind;
    // When set, a new firmware version alone gives no decision; a Success status still does.
    bool chained;
    UploadVersions current;
    // Empty where no decision is expected; the loop then skips the remaining fields of the row.
    std::optional<Kind> kindDecided;
    // A nullptr here becomes JSON null. A single kind reports its new version as a string, an
    // upgrade reports both versions as an object.
    json observed;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"status success, firmware", S::Success, K::Firmware, true, none, Kind::Success, nullptr,
       "Firmware update confirmed."},
      {"status success, web", S::Success, K::WebInterface, false, both, Kind::Success, "2.1",
       "Web interface update confirmed."},
      {"status success, upgrade", S::Success, K::Upgrade, false, both, Kind::Success, bothObject,
       "Firmware and web update confirmed."},
      {"status failure, firmware", S::Failure, K::Firmware, false, both, Kind::Failure, nullptr,
       "Firmware update failed according to the device upload status."},
      {"status failure, web", S::Failure, K::WebInterface, false, both, Kind::Failure, nullptr,
       "Web interface update failed according to the device upload status."},
      {"status failure, upgrade", S::Failure, K::Upgrade, false, both, Kind::Failure, nullptr,
       "Firmware and web update failed according to the device upload status."},
      {"status failure, other kind", S::Failure, static_cast<K>(5), false, both, Kind::Failure,
       nullptr, "Update failed according to the device upload status."},
      {"new firmware", S::Pending, K::Firmware, false, fwOnly, Kind::Success, "1.1",
       "Firmware update confirmed."},
      {"new firmware, chained", S::Unknown, K::Firmware, true, fwOnly, std::nullopt, nullptr, ""},
      {"firmware gone quiet", S::Unknown, K::Firmware, false, none, std::nullopt, nullptr, ""},
      {"new web", S::Unknown, K::WebInterface, false, webOnly, Kind::Success, "2.1",
       "Web interface update confirmed."},
      {"upgrade, both new", S::Pending, K::Upgrade, false, both, Kind::Success, bothObject,
       "Firmware and web update confirmed."},
      {"upgrade, firmware only", S::Pending, K::Upgrade, false, fwOnly, Kind::PartialSuccess,
       json{{"firmwareVersion", "1.1"}, {"webVersion", "2.0"}},
       "Firmware update was confirmed, but the web interface update could not be confirmed."},
      {"upgrade, web only", S::Unknown, K::Upgrade, false, webOnly, Kind::PartialSuccess,
       json{{"firmwareVersion", "1.0"}, {"webVersion", "2.1"}},
       "Web interface update was confirmed, but the firmware update could not be confirmed."},
      {"nothing changed", S::Pending, K::Upgrade, false, before, std::nullopt, nullptr, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result =
        decideUploadConfirmation(row.status, row.kind, row.chained, before, row.current);
    // ASSERT leaves the whole test on a mismatch, so past the next line both optionals hold a
    // value and may be dereferenced.
    ASSERT_EQ(result.has_value(), row.kindDecided.has_value());
    if (!result) continue;
    EXPECT_EQ(result->kind, *row.kindDecided);
    EXPECT_EQ(result->observedValue, row.observed);
    EXPECT_EQ(result->message, row.message);
    // A partial success also carries both versions from before the upload, whichever half changed.
    if (result->kind == Kind::PartialSuccess) {
      EXPECT_EQ(result->expectedValue, json({{"firmwareVersion", "1.0"}, {"webVersion", "2.0"}}));
    }
  }
  // Versions that differ only in white space are the same version.
  EXPECT_FALSE(decideUploadConfirmation(S::Unknown, K::Firmware, false, before,
                                        {compactVersion(" 1.\t0\n"), "2.0"}));
}

TEST(UploadConfirmationTest, MessagesNameTheKindAndWhetherTheNodeWentQuiet) {
  EXPECT_EQ(uploadAcceptedMessage(K::Firmware, false),
            "Firmware file accepted by device. Waiting up to 180s for the device to restart and "
            "confirm the update.");
  EXPECT_EQ(uploadAcceptedMessage(K::WebInterface, true),
            "Web interface file accepted by device. The device stopped responding during upload. "
            "Waiting up to 180s for confirmation because the update may already be applying.");
  // With position 0, rfind can match only at the start, so a result of 0 means the text begins
  // with this prefix.
  EXPECT_EQ(uploadAcceptedMessage(static_cast<K>(4), false).rfind("Update accepted by device. ", 0),
            0u);
  EXPECT_EQ(uploadUnconfirmedMessage(K::Upgrade),
            "Firmware and web files were accepted, but the final state could not be confirmed. "
            "The update may still have worked.");
  // Firmware alone has no second half to miss, so the text falls back to the unconfirmed one.
  EXPECT_EQ(uploadPartlyConfirmedMessage(K::Firmware, true, false),
            uploadUnconfirmedMessage(K::Firmware));
  EXPECT_EQ(uploadConfirmedMessage(static_cast<K>(3)), "Update confirmed.");
}

}  // namespace
