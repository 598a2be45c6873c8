// The one cleaner of secrets: every form of a secret masked, texts cut once
// masked, short secrets masking only what is theirs.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "util/log_text.h"
#include "util/redaction.h"

namespace {

TEST(Redaction, SecretsAreMasked) {
  // A secret access key, a session token, an agent's token; an access key
  // id (AKIDEXAMPLE) is no secret and is not added.
  unicorn::Secrets secrets;
  secrets.add("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY").add("FQoGZXIvYXdzEJr+token/abc=").add("agent-token-1");
  static const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"secret key", "key wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY was wrong", "key **** was wrong"},
      {"session token in a header line", "x-amz-security-token:FQoGZXIvYXdzEJr+token/abc=\n",
       "x-amz-security-token:****\n"},
      {"percent-encoded token", "X-Amz-Security-Token=FQoGZXIvYXdzEJr%2Btoken%2Fabc%3D&x=1",
       "X-Amz-Security-Token=****&x=1"},
      {"secret inside a word", "xxwJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEYyy", "xx****yy"},
      {"every occurrence", "agent-token-1 agent-token-1agent-token-1", "**** ********"},
      {"access key id kept", "Credential=AKIDEXAMPLE/20240501/us-east-1/s3",
       "Credential=AKIDEXAMPLE/20240501/us-east-1/s3"},
      {"nothing to mask", "Signature expired.", "Signature expired."},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secrets.redact(c.in), c.out);
  }
}

// A secret is masked in every form a reader of the text could undo.
TEST(Redaction, SecretsAreMaskedInEveryEncoding) {
  const std::string token = "FQoGZXIvYXdzEJr+token/abc=";
  const std::string signature = "3a9f0c7d2b5e8f1a4c6d9e0b7a2f5c8d1e4b7a0c3f6d9e2b5a8c1f4e7d0a3b6c";
  std::string signature_upper = signature;
  for (char& c : signature_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  unicorn::Secrets secrets;
  secrets.add(token).add_case_insensitive(signature);
  static const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"upper-case percent-encoding", "t=FQoGZXIvYXdzEJr%2Btoken%2Fabc%3D&", "t=****&"},
      {"lower-case percent-encoding", "t=FQoGZXIvYXdzEJr%2btoken%2fabc%3d&", "t=****&"},
      {"percent-encoding that leaves / raw", "t=FQoGZXIvYXdzEJr%2Btoken/abc%3D&", "t=****&"},
      {"every byte percent-encoded",
       "t=%46%51%6f%47%5A%58%49%76%59%58%64%7A%45%4A%72%2B%74%6F%6B%65%6E%2F%61%62%63%3D.", "t=****."},
      {"wrapped with line breaks", "t: FQoGZXIv\nYXdzEJr+to\nken/abc=\nnext", "t: ****\nnext"},
      {"wrapped with CRLF and a fold", "t: FQoGZXIvYXdz\r\n EJr+token/abc=;", "t: ****;"},
      {"wrapped with escaped line breaks", "t: FQoGZXIv\\nYXdzEJr+to\\r\\nken/abc=", "t: ****"},
      {"JSON escapes", "t: FQoGZXIvYXdzEJr\\u002btoken\\/abc\\u003D!", "t: ****!"},
      {"character references", "t: FQoGZXIvYXdzEJr&#43;token&#x2f;abc&equals;!", "t: ****!"},
      {"a reference for each byte", "t: &#70;&#81;&#111;&#71;ZXIvYXdzEJr&plus;token&sol;abc&#x3D;!", "t: ****!"},
      {"percent-encoding JSON-escaped", "t: FQoGZXIvYXdzEJr\\u00252Btoken\\u00252Fabc=!", "t: ****!"},
      {"references percent-encoded", "t=FQoGZXIvYXdzEJr%26%2343%3Btoken/abc=&", "t=****&"},
      {"signature", "Signature=" + signature + ", x", "Signature=****, x"},
      {"signature in upper case", "Signature=" + signature_upper + ", x", "Signature=****, x"},
      {"signature wrapped and escaped",
       "sig " + signature.substr(0, 30) + "\n" + signature_upper.substr(30, 4) + "%34" + signature.substr(35),  // '4'

       "sig ****"},
      {"escapes without a secret kept as they are", "100%25 &amp; caf\\u00e9\n\tdone &#x2F; %zz \\q",
       "100%25 &amp; caf\\u00e9\n\tdone &#x2F; %zz \\q"},
      {"nested four deep", "t=FQoGZXIvYXdzEJr%2525252Btoken/abc=", "t=****"},
      {"nested five deep: withheld",
       "t=FQoGZXIvYXdzEJr%252525252Btoken/abc=", "(text withheld: too deeply encoded to check for credentials)"},
      {"nested five deep without a secret: withheld", "%2525252525",
       "(text withheld: too deeply encoded to check for "
       "credentials)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secrets.redact(c.in), c.out);
  }
  // With nothing to mask, no text is decoded or withheld.
  EXPECT_EQ(unicorn::Secrets().redact("%2525252525 \\u0041"), "%2525252525 \\u0041");
}

// Text from outside is cut to 1 KiB once masked: never inside a UTF-8
// sequence, never leaving part of a secret, with a marker giving the size.
TEST(Redaction, OutsideTextIsBoundedAfterMasking) {
  const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  const unicorn::Secrets secrets = unicorn::Secrets().add(secret);
  const std::string a1000(1000, 'a');
  const std::string euro = "\xe2\x82\xac";  // 3 bytes
  static_assert(unicorn::MAX_OUTSIDE_TEXT == 1024);
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"1024 bytes kept", std::string(1024, 'm'), std::string(1024, 'm')},
      {"1025 bytes cut", std::string(1025, 'm'), std::string(1024, 'm') + " ... (cut: 1025 bytes in all)"},
      {"no UTF-8 sequence split", std::string(1022, 'm') + euro + "zz",
       std::string(1022, 'm') + " ... (cut: 1027 bytes in all)"},
      {"secret across the cut masked first", a1000 + secret + std::string(100, 'z'),
       a1000 + "****" + std::string(20, 'z') + " ... (cut: 1104 bytes in all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secrets.redact(c.in), c.out);
    EXPECT_EQ(unicorn::Secrets().redact(c.in), unicorn::bounded_text(c.in)) << "no secrets: cut all the same";
  }
}

TEST(Redaction, ShortOrEmptySecretsMaskOnlyWhatIsTheirs) {
  static const struct {
    const char* name;
    std::vector<std::string> secrets;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty secret masks nothing", {""}, "some text", "some text"},
      {"no secrets", {}, "some text", "some text"},
      {"secret under 4 bytes masks nothing", {"e", "key"}, "the key is e.", "the key is e."},
      {"4-byte secret only standing alone", {"test"}, "a test of tests", "a **** of tests"},
      {"short key standing alone",
       {"S3RVER"},
       "Credential=S3RVER/2024 S3RVERS xS3RVER S3RVER",
       "Credential=****/2024 S3RVERS xS3RVER ****"},
      {"longest first when one holds another", {"abcdefgh", "abcdefghijkl"}, "<abcdefghijkl>", "<****>"},
      {"a secret that masking would make anew",
       {"ab****cd"},
       "abab****cdcd",
       "(text withheld: it quotes a credential)"},
      {"a secret that is the mask", {"****"}, "a **** b", "(text withheld: it quotes a credential)"},
      {"no stand-in that shows a secret", {"****", "(text withheld"}, "a **** b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unicorn::Secrets secrets;
    for (const auto& s : c.secrets) secrets.add(s);
    EXPECT_EQ(secrets.redact(c.in), c.out);
  }
}

}  // namespace
