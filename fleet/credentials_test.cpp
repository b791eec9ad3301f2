/*
 * Checks where credentials are taken from and what Redact removes or leaves. The fixture clears
 * the three AWS variables before a test and puts them back afterwards, so the results don't depend
 * on the keys of the machine that runs it.
 */
#include "fleet/credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace hv::fleet {
namespace {

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}) {
      // The value is copied before unsetenv, because the pointer from getenv need not stay valid
      // after it.
      if (const char* v = getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}) {
      // Variables a test has set are removed first; one that was unset at the start has no entry
      // in saved_ and so stays unset.
      unsetenv(name);
    }
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(CredentialsTest, GivenKeysComeFirstThenTheEnvironment) {
  std::string why;
  EXPECT_FALSE(ResolveCredentials({}, &why));
  EXPECT_NE(why.find("AWS_ACCESS_KEY_ID"), std::string::npos);

  setenv("AWS_ACCESS_KEY_ID", "ENVKEY", 1);
  // Only the access key is set at this point, which counts as no credentials at all.
  EXPECT_FALSE(ResolveCredentials({}, &why)) << "half a pair in the environment";
  setenv("AWS_SECRET_ACCESS_KEY", "envsecret", 1);
  setenv("AWS_SESSION_TOKEN", "envtoken", 1);
  std::optional<Credentials> c = ResolveCredentials({}, &why);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_key, "ENVKEY");
  EXPECT_EQ(c->secret_key, "envsecret");
  EXPECT_EQ(c->session_token, "envtoken");

  c = ResolveCredentials({"GIVEN", "givensecret", ""}, &why);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_key, "GIVEN");
  // The environment still holds "envtoken" here; a given pair must not pick up a token that
  // belongs to other keys.
  EXPECT_EQ(c->session_token, "");
  EXPECT_FALSE(ResolveCredentials({"GIVEN", "", ""}, &why));
  EXPECT_FALSE(ResolveCredentials({"", "givensecret", ""}, &why));
  // why now holds the message for the missing access key, which must say what is wrong without
  // quoting the secret.
  EXPECT_EQ(why.find("givensecret"), std::string::npos);
}

TEST_F(CredentialsTest, RedactRemovesSecretsSignaturesAndAuthorisation) {
  Credentials c{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                "FwoGZXIvYXdzEJr//token"};
  struct Case {
    std::string text;
    std::vector<std::string> gone;
  } cases[] = {
      {"PUT k: failed with wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY twice "
       "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
       {c.secret_key}},
      {"token FwoGZXIvYXdzEJr//token here", {c.session_token}},
      {"> Authorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261225/us-east-1/s3/"
       "aws4_request, SignedHeaders=host;x-amz-date, Signature=fe5f80f77d5fa3beca038a248ff027\r\n"
       "> Host: s3",
       {"fe5f80f77d5fa3beca038a248ff027", "SignedHeaders=host"}},
      {"https://b.s3/k?X-Amz-Credential=AKIDEXAMPLE&X-Amz-Signature=abcdef0123&X-Amz-Date=1",
       {"abcdef0123"}},
      {"x-amz-security-token: sometokenvalue\nnext", {"sometokenvalue"}},
      {"Credential=AKIDEXAMPLE/x,Signature=0011aa,SignedHeaders=host", {"0011aa"}},
  };
  // Each case needs both checks: the secret is gone, and the placeholder shows that something was
  // replaced. The lower-case header case covers matching without regard to case.
  for (const Case& k : cases) {
    std::string out = Redact(k.text, c);
    for (const std::string& g : k.gone) EXPECT_EQ(out.find(g), std::string::npos) << out;
    EXPECT_NE(out.find("[redacted]"), std::string::npos) << out;
  }
  // What is no secret stays as it was.
  EXPECT_EQ(Redact("GET h/key: 404 NoSuchKey: AKIDEXAMPLE", c),
            "GET h/key: 404 NoSuchKey: AKIDEXAMPLE");
  // Empty credentials must leave the text alone and must not loop on an empty search string.
  EXPECT_EQ(Redact("nothing", Credentials{}), "nothing");
  EXPECT_EQ(Redact("> Host: s3\r\n> Next: 1", c), "> Host: s3\r\n> Next: 1");
}

}  // namespace
}  // namespace hv::fleet
