#include <gtest/gtest.h>

#include "HttpClientFactory.h"

namespace {

using tolvex::HttpResult;
using tolvex::IHttpClient;

class FakeClient : public IHttpClient {
 public:
  explicit FakeClient(int kind) : kind(kind) {}
  void get(const std::string&, const ResultCallback& onResult, const std::string&) override {
    onResult(HttpResult::Success, std::to_string(kind));
  }
  void post(const std::string&, const FormFields&, const ResultCallback&,
            const std::string&) override {}
  void uploadFile(const std::string&, const std::string&, const std::string&,
                  const std::vector<uint8_t>&, const ProgressCallback&, const ResultCallback&,
                  const std::string&) override {}
  void uploadMultipart(const std::string&, const std::vector<MultipartPart>&,
                       const ProgressCallback&, const ResultCallback&,
                       const std::string&) override {}
  void downloadFile(const std::string&, const ProgressCallback&, const BytesResultCallback&,
                    const std::string&) override {}
  void setTimeout(uint32_t) override {}
  void cancel() override {}
  void dispatchCompletions() override {}

  int kind;
};

std::unique_ptr<IHttpClient> makeFirst() { return std::make_unique<FakeClient>(1); }
std::unique_ptr<IHttpClient> makeSecond() { return std::make_unique<FakeClient>(2); }

std::string kindOf(IHttpClient& client) {
  std::string body;
  client.get(
      "http://127.0.0.1/", [&](HttpResult, const std::string& text) { body = text; }, "");
  return body;
}

class HttpClientFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { saved = tolvex::httpClientFactory(); }
  void TearDown() override { tolvex::setHttpClientFactory(saved); }
  tolvex::HttpClientFactory saved = nullptr;
};

TEST_F(HttpClientFactoryTest, WithoutFactoryNoClientIsMade) {
  tolvex::setHttpClientFactory(nullptr);
  EXPECT_EQ(tolvex::httpClientFactory(), nullptr);
  EXPECT_EQ(tolvex::createHttpClient(), nullptr);
}

TEST_F(HttpClientFactoryTest, InstalledFactoryMakesANewClientEachTimeAndCanBeReplaced) {
  tolvex::setHttpClientFactory(&makeFirst);
  EXPECT_EQ(tolvex::httpClientFactory(), &makeFirst);
  auto a = tolvex::createHttpClient();
  auto b = tolvex::createHttpClient();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(kindOf(*a), "1");

  // A controller saves the installed factory, installs its own and puts the old one back.
  tolvex::HttpClientFactory previous = tolvex::httpClientFactory();
  tolvex::setHttpClientFactory(&makeSecond);
  EXPECT_EQ(kindOf(*tolvex::createHttpClient()), "2");
  tolvex::setHttpClientFactory(previous);
  EXPECT_EQ(kindOf(*tolvex::createHttpClient()), "1");
}

}  // namespace
