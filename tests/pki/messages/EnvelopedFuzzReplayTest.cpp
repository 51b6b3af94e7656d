// Replays the enveloped-message reader's fuzz harness over its seed corpus (openssl's GOST messages:
// definite and streamed, two recipients, a recipient named by key identifier, originator information;
// the library's own writer's DER and streamed forms; a header of indefinite lengths read in small
// blocks; and the fuzzer's findings) and over prefixes and one-byte changes of each seed, so that the
// sanitizer builds run what the fuzzer runs.
#include <vsk/utils/log.h>

#include "fuzzReplay.h"
#include "testSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(EnvelopedDataFuzzReplay, SeedCorpusAndItsMutations) {
    // Thousands of failing reads must not spend the test's time logging.
    VskTest::QuietLog quiet;
    EXPECT_GE(VskTest::ReplayFuzzCorpus(VSK_ENVELOPED_FUZZ_CORPUS, 17, 13), 7u);
}

}  // namespace
