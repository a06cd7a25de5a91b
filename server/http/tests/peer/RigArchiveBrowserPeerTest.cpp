// Headless chromium as the client: a page from "/client" names its user with a registration
// proof, opens a Rig, fetches its archive and checks the digest header with crypto.subtle.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "ApiRoutesFixture.h"
#include "OpensslSigner.h"

namespace mx::http {
namespace {

using nlohmann::json;

class RigArchiveBrowserPeerTest : public peer::ApiRoutesFixture {
 public:
  void SetUp() override {
    for (const char* program : {"chromium", "openssl"}) MX_SKIP_WITHOUT_PROGRAM(program);
    ApiRoutesFixture::SetUp();
  }
};

TEST_F(RigArchiveBrowserPeerTest, ThePageChecksTheArchiveDigest) {
  mx::test::OpensslSigner signer;
  server->setRegistrationProofKeys({{"svc-2026", signer.publicKey(), true}});
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string proof = signer.token(json{{"alg", "EdDSA"}, {"kid", "svc-2026"}}.dump(),
                                         json{{"sub", "u1"},
                                              {"email", "alice@example.com"},
                                              {"provider", "password"},
                                              {"jti", "browser-proof"},
                                              {"iat", now - 5},
                                              {"exp", now + 600}}
                                             .dump());
  const std::string rig = createRig("Browser rig");
  const json user = {{"id", "u1"}, {"email", "alice@example.com"}, {"registrationProof", proof}};
  std::ofstream(root.path() / "public" / "index.html")
      << "<html><body><div id=\"out\">not run</div><script>\n"
         "const post = (path, body) => fetch(path, {method: 'POST', headers: {'Content-Type': "
         "'application/json'}, body: JSON.stringify(body)});\n"
         "(async () => {\n"
         "  const out = document.getElementById('out');\n"
         "  try {\n"
         "    let r = await post('/api/server/session/user', "
      << user.dump()
      << ");\n"
         "    if (r.status !== 200) throw new Error('user ' + r.status);\n"
         "    r = await post('/api/rig/runtime', {mode: 'active', rigId: '"
      << rig
      << "'});\n"
         "    if (r.status !== 200) throw new Error('open ' + r.status);\n"
         "    r = await fetch('/api/rigs/"
      << rig
      << "/archive');\n"
         "    const header = r.headers.get('X-Tarn-Archive-Sha256');\n"
         "    const bytes = await r.arrayBuffer();\n"
         "    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));\n"
         "    const hex = Array.from(digest, b => b.toString(16).padStart(2, '0')).join('');\n"
         "    out.textContent = (hex === header ? 'match' : 'mismatch') + ' ' + r.status + ' ' +\n"
         "        bytes.byteLength + ' ' + hex + ' ' + header;\n"
         "  } catch (e) { out.textContent = 'failed ' + e; }\n"
         "})();\n"
         "</script></body></html>";
  const std::string dom = dumpDom(base + "/client");
  EXPECT_NE(dom.find("<div id=\"out\">match 200 "), std::string::npos) << dom;
  EXPECT_EQ(session->sessionUser().userId, "u1");
  EXPECT_EQ(session->activeRigId(), rig);
}

}  // namespace
}  // namespace mx::http
