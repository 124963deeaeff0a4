// Connection URLs read as the client reads them, without connecting: the
// refusals (whose texts quote nothing of the URL), the secrets of the URLs
// that pass, scrubbing and masking.

#include "velmor/postgres/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::postgres {
namespace {

using namespace std::string_literals;

constexpr const char* kScheme =
    "invalid connection URL: it must begin with \"postgresql://\" or \"postgres://\", in lower "
    "case and with nothing before it";
constexpr const char* kStrayAt =
    "invalid connection URL: it holds an \"@\" after the user name and password (write an \"@\" "
    "or \"/\" of a password as %40 or %2F)";
constexpr const char* kPort = "invalid connection URL: a port is not a number";

TEST(CheckUrl, RefusesWhatTheClientCannotReadOrWouldMisreadWithoutQuotingIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"postgresql:/alice:Sup3rS3cret@127.0.0.1/db", kScheme},
      {" postgresql://alice:Sup3rS3cret@127.0.0.1/db", kScheme},
      {"postgersql://alice:Sup3rS3cret@127.0.0.1/db", kScheme},
      {"POSTGRESQL://alice:Sup3rS3cret@127.0.0.1/db", kScheme},
      {"http://alice:Sup3rS3cret@127.0.0.1/db", kScheme},
      {"postgresql//alice:Sup3rS3cret@127.0.0.1/db", kScheme},
      {"postgresql://alice:Sup3r\0S3cret@127.0.0.1/db"s,
       "invalid connection URL: it holds a NUL character"},
      {"postgresql://alice@127.0.0.1/postgres\0_other"s,
       "invalid connection URL: it holds a NUL character"},
      // A "/" ends the client's search for the user information: the password
      // would become a port and a database name.
      {"postgresql://alice:Sup3r/S3cret@127.0.0.1/db", kStrayAt},
      // The first "@" ends it: the rest would become a host name to resolve.
      {"postgresql://alice:Sup3r@S3cret@127.0.0.1/db", kStrayAt},
      {"postgresql://127.0.0.1/db@x", kStrayAt},
      // Inside an IPv6 host's brackets a "?" does not start the query.
      {"postgresql://alice:Sup3r@[?S3cret@::1]/db", kStrayAt},
      // The host forgotten: the password would be read as the port.
      {"postgresql://alice:Sup3rS3cret", kPort},
      {"postgresql://127.0.0.1:5432,127.0.0.1:Sup3rS3cret/db", kPort},
      {"host=127.0.0.1 port=Sup3rS3cret", kPort},
      {"postgresql://alice:Sup3r%zzS3cret@127.0.0.1/db",
       "invalid connection URL: a \"%\" is not followed by two hexadecimal digits (write \"%\" "
       "itself as %25)"},
      {"postgresql://alice:Sup3r%00S3cret@127.0.0.1/db", "invalid connection URL: it holds %00"},
      {"postgresql://127.0.0.1/db?pasword=Sup3rS3cret",
       "invalid connection URL: it names an option the client does not know"},
      {"host=127.0.0.1 pasword=Sup3rS3cret",
       "invalid connection URL: it names an option the client does not know"},
      {"postgresql://127.0.0.1/db?password=Sup3r=S3cret",
       "invalid connection URL: a query parameter holds a second \"=\""},
      {"postgresql://127.0.0.1/db?Sup3rS3cret",
       "invalid connection URL: a query parameter has no \"=\""},
      {"postgresql://alice:Sup3rS3cret@[::1/db",
       "invalid connection URL: an IPv6 address has no closing \"]\""},
      {"postgresql://alice:Sup3rS3cret@[]/db", "invalid connection URL: an IPv6 address is empty"},
      {"postgresql://alice:Sup3rS3cret@[::1]x/db",
       "invalid connection URL: an IPv6 address is followed by an unexpected character"},
      {"host=127.0.0.1 password=Sup3r S3cret",
       "invalid connection URL: a word is not written keyword=value (quote a value that holds "
       "spaces)"},
      {"host=127.0.0.1 password='Sup3rS3cret",
       "invalid connection URL: a quoted value has no closing quote"},
  };
  for (const auto& [url, reason] : cases) {
    auto checked = check_url(url);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error(), reason) << url;
    EXPECT_EQ(mask_url(url), "***") << url;
  }
}

TEST(CheckUrl, GivesTheSecretsOfWhatItAcceptsLongestFirst) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"postgresql://alice:p%40ss@127.0.0.1/db", {"p%40ss", "p@ss"}},
      {"postgres://alice:pw@[::1]:5432/db", {"pw"}},
      {"postgresql://alice:pw@127.0.0.1:1,[::1]:2,127.0.0.2/db", {"pw"}},
      {"postgresql://alice:p?x#y:z&w@127.0.0.1/db", {"p?x#y:z&w"}},
      {"postgresql://alice:@127.0.0.1/db", {}},
      {"postgresql://alice@127.0.0.1/db", {}},
      {"postgresql:///db?host=/tmp&port=5432", {}},
      {"postgresql://%2Ftmp/db", {}},
      {"postgresql://127.0.0.1:/db", {}},
      // A repeated parameter: the client keeps the last, the text shows both.
      {"postgresql://127.0.0.1/db?password=x&password=yy&sslpassword=q%2Fr",
       {"q%2Fr", "q/r", "yy", "x"}},
      {"host=127.0.0.1 port=' 5432 ' password='x y'", {"x y"}},
      {"host=127.0.0.1 password=a\\ b sslpassword=k", {"a\\ b", "a b", "k"}},
      {"", {}},
  };
  for (const auto& [url, secrets] : cases) {
    auto checked = check_url(url);
    ASSERT_TRUE(checked) << url << ": " << checked.error();
    EXPECT_EQ(*checked, secrets) << url;
  }
}

TEST(ScrubSecrets, LeavesNoPartOfALongerSecretBehind) {
  auto secrets = check_url("postgresql://127.0.0.1/db?password=ab&password=abc");
  ASSERT_TRUE(secrets);
  EXPECT_EQ(scrub_secrets("x abc y ab", *secrets), "x *** y ***");
  EXPECT_EQ(scrub_secrets("bad token \"p%zz\" in p%zz", {"p%zz"}), "bad token \"***\" in ***");
  EXPECT_EQ(scrub_secrets("unchanged", {}), "unchanged");
}

TEST(MaskUrl, HidesEveryPasswordAndKeepsTheRest) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://alice:s3cret@db.example:5432/app",
       "postgresql://alice:***@db.example:5432/app"},
      {"postgres://alice:p%40ss@host/app?sslmode=disable",
       "postgres://alice:***@host/app?sslmode=disable"},
      {"postgresql://alice@host/app", "postgresql://alice@host/app"},
      {"postgresql://host:5432/app", "postgresql://host:5432/app"},
      {"postgresql://alice:@host/app", "postgresql://alice:***@host/app"},
      {"postgresql:///app?user=a&password=hunter2&port=5",
       "postgresql:///app?user=a&password=***&port=5"},
      {"postgresql:///app?sslpassword=hunter2", "postgresql:///app?sslpassword=***"},
      {"host=localhost password=hunter2 dbname=app", "host=localhost password=*** dbname=app"},
      {"host=localhost password = 'with space' dbname=app",
       "host=localhost password = *** dbname=app"},
      {"host=localhost dbname=app", "host=localhost dbname=app"},
      {"postgresql://alice:hunter2@host/hunter2", "postgresql://alice:***@host/***"},
  };
  for (const auto& [url, masked] : cases) {
    EXPECT_EQ(mask_url(url), masked) << url;
  }
}

}  // namespace
}  // namespace velmor::postgres
