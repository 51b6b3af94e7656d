// Attached messages whose start (everything before the content) is long, so that the header of the
// content falls across the edge of a block wherever the caller's blocks end: openssl's messages (RSA
// and GOST R 34.10-2012 256; DER and the streamed form with indefinite lengths) with extra
// digestAlgorithms entries, which the signature does not cover. Read in blocks of every size, each
// releases its content byte for byte and verifies; with one content byte changed none verifies. The
// start detector, over every prefix of a message, answers only what the bytes show; a start that never
// tells is refused at the reader's bound.
#include "SignedDataImpl.h"

#include <vsk/asn1/asn1.h>
#include <vsk/pki/CryptError.h>
#include <vsk/pki/Signature.h>
#include <vsk/pki/SignedData.h>
#include <vsk/utils/error.h>

#include "certificates/certificateFixtures.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace Vsk::PKI;
using CertFixture::quote;
using Vsk::Utils::CDataBlob;
using Vsk::Utils::CError;

namespace {

using Bytes = std::string;

CDataBlob blob(const Bytes& bytes) {
    return CDataBlob(bytes.data(), bytes.size(), true);
}

Bytes bytes(const CDataBlob& blob) {
    return Bytes(reinterpret_cast<const char*>(blob.getData()), blob.getSize());
}

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes pattern(size_t size, unsigned seed) {
    Bytes out(size, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (char& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 16);
    }
    return out;
}

// openssl with the GOST engine loaded by its configuration, in the fixture folder.
bool openssl(const std::string& arguments) {
    static const std::string conf = [] {
        const std::filesystem::path name = CertFixture::folder() / "st-gost.cnf";
        std::ofstream(name, std::ios::binary | std::ios::trunc)
            << "openssl_conf = oc\n[oc]\nengines = es\n[es]\ngost = gs\n[gs]\n"
               "dynamic_path = /usr/lib/x86_64-linux-gnu/engines-3/gost.so\ndefault_algorithms = ALL\n";
        return name.string();
    }();
    bool ok = false;
    CertFixture::run("cd " + quote(CertFixture::folder().string()) + " && OPENSSL_CONF=" + quote(conf) +
                         " openssl " + arguments + " >/dev/null 2>&1",
                     &ok);
    return ok;
}

// id-data, the eContentType of every message here; its first occurrence ends right before the
// eContent.
const Bytes DataOid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01", 11);
// AlgorithmIdentifier of SHA-256 without and with its NULL parameters.
const Bytes Sha256Entry("\x30\x0b\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 13);
const Bytes Sha256EntryNull("\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00", 15);

size_t eContentAt(const Bytes& message) {
    return message.find(DataOid) + DataOid.size();
}

enum class Form { Der, Streamed };

// `message` with digestAlgorithms entries of `extra` bytes in all (at least 168, so that entries of
// 13 and 15 bytes make it exactly). The DER form is re-encoded by the codec; in the streamed form
// every length around the SET is indefinite, so only the SET's own header changes.
Bytes lengthened(const Bytes& message, Form form, size_t extra) {
    Bytes entries;
    for (size_t withNull = 0; withNull < 13; ++withNull) {
        if (extra < 15 * withNull || (extra - 15 * withNull) % 13 != 0) continue;
        for (size_t i = 0; i < withNull; ++i) entries += Sha256EntryNull;
        for (size_t i = 0; i < (extra - 15 * withNull) / 13; ++i) entries += Sha256Entry;
        break;
    }
    EXPECT_EQ(entries.size(), extra);
    if (form == Form::Der) {
        using namespace Vsk::ASN1;
        CSequence contentInfo;
        contentInfo.decode(blob(message));
        CSequence* signedData = castToSequence(castToConstructed(contentInfo.getItem(1))->getItem(0));
        CSet* digests = castToSet(signedData->getItem(1));
        for (size_t at = 0; at < entries.size();) {
            CSequence entry;
            const size_t size = entries[at + 1] + 2u;
            entry.decode(blob(entries.substr(at, size)));
            digests->addItem(entry);
            at += size;
        }
        return bytes(contentInfo.encode());
    }
    // version 1, then the SET with a one-byte length.
    const size_t set = message.find(Bytes("\x02\x01\x01\x31", 4)) + 3;
    const size_t oldSize = static_cast<unsigned char>(message[set + 1]);
    const Bytes body = message.substr(set + 2, oldSize) + entries;
    const Bytes header{'\x31', '\x82', static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
    return message.substr(0, set) + header + body + message.substr(set + 2 + oldSize);
}

// `message` lengthened so that its eContent starts at `target`.
Bytes startingContentAt(const Bytes& message, Form form, size_t target) {
    const size_t base = eContentAt(message);
    const size_t from = std::max<size_t>(168, target - base > 24 ? target - base - 24 : 0);
    for (size_t extra = from; extra < from + 48; ++extra) {
        Bytes made = lengthened(message, form, extra);
        if (eContentAt(made) == target) return made;
    }
    ADD_FAILURE() << "no start puts the eContent at " << target;
    return message;
}

// Reads `message` in pieces of `piece` bytes (0: one block); the content released.
Bytes read(CSignedData& reader, const Bytes& message, size_t piece) {
    Bytes released;
    if (piece == 0) piece = message.size();
    for (size_t at = 0; at < message.size(); at += piece) {
        const size_t n = std::min(piece, message.size() - at);
        CDataBlob out;
        reader.ImportBlock(blob(message.substr(at, n)), &out, at + n == message.size());
        released += bytes(out);
    }
    return released;
}

DWORD verify(CSignedData& reader) {
    CSignature* signature = reader.GetSignature(0);
    if (!signature) return 99;
    CSignatureVerifySettings settings;
    return signature->Verify(&settings);
}

struct Source {
    std::string name;
    Bytes data;
    Bytes message;
    Form form;
};

// openssl's attached message over `data`, DER or streamed, signed by a self-signed certificate.
Source signedByOpenssl(const char* name, CertFixture::Key key, Form form, const Bytes& data) {
    const std::string base = std::string("st-") + name;
    const CertFixture::Made signer = CertFixture::make(base, key, "/CN=" + base);
    std::ofstream(CertFixture::folder() / (base + ".bin"), std::ios::binary | std::ios::trunc) << data;
    EXPECT_TRUE(openssl("cms -sign -binary -nodetach" +
                        std::string(form == Form::Streamed ? " -stream" : "") +
                        (CertFixture::isGost(key) ? " -md md_gost12_256" : "") + " -outform DER -signer " +
                        quote(signer.pem.string()) + " -inkey " + quote(base + ".key") + " -in " + base +
                        ".bin -out " + base + ".der"))
        << name;
    return {name, data, readFile(CertFixture::folder() / (base + ".der")), form};
}

class SignedDataStartTest : public ::testing::Test {
protected:
    // Messages are fed a byte at a time: a log raised to level 4 by an earlier test's failure would
    // write two lines for every byte.
    VskTest::QuietLog m_quiet;
};

}  // namespace

// For every edge a block can end on (the 2048-byte held start, 512-byte and 7-byte steps, 4096), starts
// whose eContent header the edge cuts at every point: inside the eContentType, right before the [0],
// inside it, between it and the OCTET STRING, inside that, right before the content. Whatever the
// block size, the content comes out whole and the signer verifies; with one content byte changed the
// signer never verifies (or the message is refused).
TEST_F(SignedDataStartTest, ContentHeaderAcrossBlockEdges) {
    VskTest::ReportingErrors([&] {
        const Bytes data = pattern(700, 3);
        const std::vector<Source> sources = {
            signedByOpenssl("rsa-der", CertFixture::Key::Rsa2048, Form::Der, data),
            signedByOpenssl("rsa-stream", CertFixture::Key::Rsa2048, Form::Streamed, data),
            signedByOpenssl("gost-der", CertFixture::Key::Gost256, Form::Der, data),
            signedByOpenssl("gost-stream", CertFixture::Key::Gost256, Form::Streamed, data),
        };
        // A lengthened start still verifies in openssl: the digest algorithms are not signed.
        {
            const Bytes longer = startingContentAt(sources[0].message, Form::Der, 2048);
            std::ofstream(CertFixture::folder() / "st-longer.der", std::ios::binary | std::ios::trunc)
                << longer;
            EXPECT_TRUE(
                openssl("cms -verify -binary -inform DER -noverify -in st-longer.der -out /dev/null"));
        }
        const size_t edges[] = {PendingStartBytes, 2051, 2560, 3072, 3584, 4096, 4102};
        // Where the edge falls, counted in octets of the eContent's header before it (negative: inside
        // the eContentType). Both forms have 8 header octets here: A0 82 02 C0 04 82 02 BC and
        // A0 80 24 80 04 82 02 BC.
        const int cuts[] = {-5, 0, 1, 2, 3, 4, 6, 8};
        const size_t pieces[] = {1, 7, 512, PendingStartBytes, 4096, 0};
        for (const Source& source : sources) {
            const bool gost = source.name.rfind("gost", 0) == 0;
            for (size_t edge : edges) {
                // The GOST messages at the chief edges only: the same reader, another signature.
                if (gost && edge != PendingStartBytes && edge != 4096) continue;
                for (int cut : cuts) {
                    const Bytes message = startingContentAt(
                        source.message, source.form, static_cast<size_t>(static_cast<long>(edge) - cut));
                    const size_t contentAt = message.find(source.data);
                    ASSERT_EQ(contentAt, eContentAt(message) + 8) << source.name;
                    Bytes changed = message;
                    changed[contentAt + 100] ^= 0x04;
                    for (size_t piece : pieces) {
                        const std::string what = source.name + " edge=" + std::to_string(edge) +
                                                 " cut=" + std::to_string(cut) +
                                                 " piece=" + std::to_string(piece);
                        SCOPED_TRACE(what);
                        CSignedData reader;
                        Bytes released;
                        if (auto error =
                                VskTest::MaybeThrown([&] { released = read(reader, message, piece); })) {
                            ADD_FAILURE() << what << ": " << error->getErrorNumber() << " "
                                          << VskTest::Utf8(error->getText());
                            continue;
                        }
                        EXPECT_TRUE(released == source.data) << what << ": " << released.size() << " bytes";
                        EXPECT_EQ(verify(reader), 0u) << what;

                        CSignedData changedReader;
                        if (auto error = VskTest::MaybeThrown([&] { read(changedReader, changed, piece); }))
                            continue;
                        EXPECT_NE(verify(changedReader), 0u) << what << " changed";
                    }
                }
            }
        }
    });
}

// The start detector over every prefix of a message: an attached message is never called detached
// and is called attached once the content's headers are whole; a detached one (no eContent, or an
// empty one) is never called attached and is called detached once its EncapsulatedContentInfo or
// eContent has closed. Until then the answer is 101203 with ERROR_MORE_DATA, never a format fault.
TEST_F(SignedDataStartTest, DetectorAnswersOnlyWhatThePrefixShows) {
    VskTest::ReportingErrors([&] {
        const Bytes data = pattern(300, 5);
        struct Case {
            std::string name;
            Bytes message;
            bool detached;
            size_t certainAt;  // the shortest prefix that shows it
        };
        std::vector<Case> cases;
        for (Form form : {Form::Der, Form::Streamed}) {
            const bool streamed = form == Form::Streamed;
            const Source made = signedByOpenssl(streamed ? "p-att-stream" : "p-att-der",
                                                CertFixture::Key::Rsa2048, form, data);
            const Bytes attached = startingContentAt(made.message, form, 2100);
            const size_t at = eContentAt(attached);
            // Both forms have 8 header octets before the content: A0 82 01 30 04 82 01 2C and
            // A0 80 24 80 04 82 01 2C.
            cases.push_back({made.name, attached, false, at + 8});
            if (streamed) {
                // openssl writes the content into a streamed message even without -nodetach: the
                // detached one is the attached one without its eContent (the headers, the content and
                // two end-of-contents pairs); then the EncapsulatedContentInfo closes with 00 00.
                const Bytes rest = attached.substr(at + 8 + data.size() + 4);
                cases.push_back({"p-det-stream", attached.substr(0, at) + rest, true, at + 2});
                // An eContent whose only segment is empty, closed by its two end-of-contents pairs.
                const Bytes empty("\xa0\x80\x24\x80\x04\x00\x00\x00\x00\x00", 10);
                cases.push_back({"p-empty-stream", attached.substr(0, at) + empty + rest, true, at + 10});
            } else {
                const CertFixture::Made signer =
                    CertFixture::make("st-p-att-der", CertFixture::Key::Rsa2048, "/CN=st-p-att-der");
                ASSERT_TRUE(openssl("cms -sign -binary -outform DER -signer " + quote(signer.pem.string()) +
                                    " -inkey st-p-att-der.key -in st-p-att-der.bin -out st-p-det-der.der"));
                const Bytes detached = readFile(CertFixture::folder() / "st-p-det-der.der");
                cases.push_back({"p-det-der", detached, true, eContentAt(detached)});
            }
        }
        for (const Case& c : cases) {
            for (size_t n = 1; n < c.message.size(); ++n) {
                const std::string what = c.name + " prefix=" + std::to_string(n);
                bool detached = !c.detached;
                const std::optional<CError> error = VskTest::MaybeThrown(
                    [&] { detached = CSignedData::IsDetached(blob(c.message.substr(0, n))); });
                if (error) {
                    ASSERT_EQ(error->getErrorNumber(), 101203u)
                        << what << ": " << VskTest::Utf8(error->getText());
                    ASSERT_EQ(error->getCode(), static_cast<int32_t>(ERROR_MORE_DATA))
                        << what << ": " << VskTest::Utf8(error->getText());
                    ASSERT_LT(n, c.certainAt) << what;
                } else {
                    ASSERT_EQ(detached, c.detached) << what;
                }
            }
            EXPECT_EQ(CSignedData::IsDetached(blob(c.message)), c.detached) << c.name;
        }
    });
}

// A start that never tells (a digest-algorithm set that declares 200 MB) is held up to the reader's
// bound and refused there, whatever the block size: not before, and not a block later.
TEST_F(SignedDataStartTest, StartThatNeverTellsIsRefusedAtTheBound) {
    const Bytes header(
        "\x30\x80\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02\xA0\x80\x30\x80"
        "\x02\x01\x01\x31\x84\x0B\xEB\xC2\x00",
        26);
    for (size_t piece : {size_t{509}, size_t{4096}, size_t{300000}}) {
        CSignedData reader;
        const Bytes filler(piece, '\x30');
        size_t fed = 0;
        const CError refused = VskTest::Thrown([&] {
            reader.ImportBlock(blob(header), nullptr, false);
            fed = header.size();
            while (fed < 2 * MaxPendingStartBytes) {
                reader.ImportBlock(blob(filler), nullptr, false);
                fed += piece;
            }
        });
        EXPECT_EQ(refused.getErrorNumber(), 101203u) << piece;
        EXPECT_EQ(refused.getCode(), static_cast<int32_t>(ERROR_MORE_DATA)) << piece;
        // `fed` counts the blocks taken before the refusing one.
        EXPECT_LT(fed, MaxPendingStartBytes) << piece;
        EXPECT_GE(fed + piece, MaxPendingStartBytes) << piece;
    }
}
