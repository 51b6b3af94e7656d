// The library's enveloped-message reader (CPKCS7Encrypted::getEncryptedContent) fed a message in
// blocks of 1 byte, 64 bytes and whole, against OpenSSL's d2i_CMS_bio reading the same message from a
// BIO that hands out at most that many bytes per read. The message has a header of about 100 KB (340
// key-transport recipients, each named by issuer and serial) and 4 KB of content, in two forms: DER
// (definite lengths, a primitive content) and BER as streaming writers make it (indefinite lengths,
// the recipients' SET among them, the content in chunks). Both sides end with every recipient read and
// the content whole, which is checked.
//
// For each form and block size the table gives each side's CPU time per message byte and that cost as
// a multiple of the same side's cost for the whole message in one block, and our time per block. A
// reader whose cost is linear in the bytes keeps its cost per byte at each block size whatever the
// header's size (--recipients 34 gives a 14 KB header): what small blocks add is a fixed cost per call
// (the block's and the output's handles, the error object), shown by ns/block.
//
//   bench_enveloped_reader [--runs N] [--slice SECONDS] [--blocks 1,64,0] [--recipients N]
//
// A block size of 0 is the whole message. Each figure is the median of N slices of at least SECONDS
// of process CPU time each.
#include "messages/src/Pkcs7Encrypted.h"

#include <vsk/asn1/asn1.h>
#include <vsk/utils/dataBlob.h>
#include <vsk/utils/error.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Vsk::PKI::CPKCS7Encrypted;
using Vsk::Utils::CDataBlob;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(1);
}

// ---- The message ------------------------------------------------------------------------------------

Bytes lengthOctets(size_t n) {
    if (n < 0x80) return {static_cast<unsigned char>(n)};
    Bytes digits;
    for (; n; n >>= 8) digits.insert(digits.begin(), static_cast<unsigned char>(n));
    digits.insert(digits.begin(), static_cast<unsigned char>(0x80 | digits.size()));
    return digits;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One element: definite, or (ber) with an indefinite length closed by 00 00 when constructed.
Bytes tlv(unsigned char tag, const Bytes& contents, bool ber = false) {
    if (ber && (tag & 0x20)) return cat({{tag, 0x80}, contents, {0, 0}});
    return cat({{tag}, lengthOctets(contents.size()), contents});
}

const Bytes OidEnvelopedData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};
const Bytes OidData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const Bytes OidCommonName = {0x06, 0x03, 0x55, 0x04, 0x03};
const Bytes OidGost2012 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01};
const Bytes OidGost28147 = {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x15};
const Bytes OidParamSet = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};

Bytes recipient(size_t i, bool ber) {
    std::string name = "Recipient " + std::to_string(i) + " of the benchmark";
    Bytes issuer =
        tlv(0x30, tlv(0x31, tlv(0x30, cat({OidCommonName, tlv(0x0C, Bytes(name.begin(), name.end()))}))));
    Bytes serial = tlv(0x02, {0x01, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)});
    Bytes keyAlgorithm = tlv(0x30, cat({OidGost2012, tlv(0x30, OidParamSet)}), ber);
    Bytes key(200);
    for (size_t k = 0; k < key.size(); ++k) key[k] = static_cast<unsigned char>(k * 7 + i);
    return tlv(0x30,
               cat({tlv(0x02, {0}), tlv(0x30, cat({issuer, serial}), ber), keyAlgorithm, tlv(0x04, key)}),
               ber);
}

Bytes message(size_t recipients, const Bytes& content, bool ber) {
    Bytes infos;
    for (size_t i = 0; i < recipients; ++i) {
        Bytes r = recipient(i, ber);
        infos.insert(infos.end(), r.begin(), r.end());
    }
    Bytes algorithm =
        tlv(0x30, cat({OidGost28147, tlv(0x30, cat({tlv(0x04, Bytes(8, 0x11)), OidParamSet}))}));
    Bytes encrypted;
    if (ber) {
        Bytes chunks;
        for (size_t at = 0; at < content.size(); at += 1000) {
            Bytes chunk(content.begin() + at, content.begin() + std::min(content.size(), at + 1000));
            Bytes c = tlv(0x04, chunk);
            chunks.insert(chunks.end(), c.begin(), c.end());
        }
        encrypted = tlv(0xA0, chunks, true);
    } else {
        encrypted = tlv(0x80, content);
    }
    Bytes encryptedContentInfo = tlv(0x30, cat({OidData, algorithm, encrypted}), ber);
    Bytes enveloped = tlv(0x30, cat({tlv(0x02, {0}), tlv(0x31, infos, ber), encryptedContentInfo}), ber);
    return tlv(0x30, cat({OidEnvelopedData, tlv(0xA0, enveloped, ber)}), ber);
}

// ---- The two readers --------------------------------------------------------------------------------

struct Check {
    size_t recipients;
    size_t contentSize;
};

void readOurs(const Bytes& m, size_t block, const Check& expected) {
    CPKCS7Encrypted reader;
    Vsk::ASN1::CSet recipients;
    bool recipientsKnown = false;
    size_t content = 0;
    for (size_t at = 0; at < m.size(); at += block) {
        const size_t n = std::min(block, m.size() - at);
        Vsk::Utils::CError error;
        // The recipients are asked for until they come, as the decryptor does.
        const CDataBlob out = reader.getEncryptedContent(CDataBlob(m.data() + at, n, false), &error,
                                                         recipientsKnown ? nullptr : &recipients);
        if (!error.isEmpty()) fail("our reader refused the message");
        recipientsKnown = recipientsKnown || recipients.getCount() != 0;
        content += out.getSize();
    }
    if (content != expected.contentSize || recipients.getCount() != expected.recipients)
        fail("our reader read another message");
}

// A read-only BIO over the message that hands out at most `block` bytes per read, as a pipe would.
struct Source {
    const Bytes* m;
    size_t at;
    size_t block;
};

int sourceRead(BIO* bio, char* out, int size) {
    auto* s = static_cast<Source*>(BIO_get_data(bio));
    const size_t n = std::min({static_cast<size_t>(size), s->block, s->m->size() - s->at});
    std::memcpy(out, s->m->data() + s->at, n);
    s->at += n;
    return static_cast<int>(n);
}

long sourceCtrl(BIO* bio, int cmd, long, void*) {
    auto* s = static_cast<Source*>(BIO_get_data(bio));
    if (cmd == BIO_CTRL_EOF) return s->at == s->m->size();
    if (cmd == BIO_CTRL_FLUSH) return 1;
    return 0;
}

BIO_METHOD* sourceMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "message in blocks");
        BIO_meth_set_read(m, sourceRead);
        BIO_meth_set_ctrl(m, sourceCtrl);
        return m;
    }();
    return method;
}

void readOpenssl(const Bytes& m, size_t block, const Check& expected) {
    Source source{&m, 0, block};
    BIO* bio = BIO_new(sourceMethod());
    BIO_set_data(bio, &source);
    BIO_set_init(bio, 1);
    // d2i_CMS_bio takes a short read for the end of the input: a buffering BIO reads on until it has
    // what was asked, as a program reading a pipe would.
    BIO* buffered = BIO_push(BIO_new(BIO_f_buffer()), bio);
    CMS_ContentInfo* cms = d2i_CMS_bio(buffered, nullptr);
    BIO_free_all(buffered);
    if (!cms) {
        ERR_print_errors_fp(stderr);
        fail("openssl refused the message");
    }
    const STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(cms);
    ASN1_OCTET_STRING** content = CMS_get0_content(cms);
    if (!infos || static_cast<size_t>(sk_CMS_RecipientInfo_num(infos)) != expected.recipients || !content ||
        !*content || static_cast<size_t>(ASN1_STRING_length(*content)) != expected.contentSize)
        fail("openssl read another message");
    CMS_ContentInfo_free(cms);
}

// ---- Timing -----------------------------------------------------------------------------------------

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The median over `runs` slices of the CPU time of one call of `body`.
double perCall(const std::function<void()>& body, int runs, double slice) {
    std::vector<double> figures;
    for (int r = 0; r < runs; ++r) {
        const double start = cpuSeconds();
        long calls = 0;
        double now = start;
        do {
            body();
            ++calls;
            now = cpuSeconds();
        } while (now - start < slice);
        figures.push_back((now - start) / static_cast<double>(calls));
    }
    std::sort(figures.begin(), figures.end());
    return figures[figures.size() / 2];
}

std::vector<size_t> sizesOf(const char* list) {
    std::vector<size_t> out;
    for (const char* p = list; *p;) {
        char* end = nullptr;
        out.push_back(std::strtoul(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p) fail("--blocks takes numbers separated by commas");
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    double slice = 0.3;
    size_t recipients = 340;
    std::vector<size_t> blocks = {1, 64, 0};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value) fail("an option without its value");
        if (arg == "--runs")
            runs = std::max(1, std::atoi(value));
        else if (arg == "--slice")
            slice = std::atof(value);
        else if (arg == "--blocks")
            blocks = sizesOf(value);
        else if (arg == "--recipients")
            recipients = std::strtoul(value, nullptr, 10);
        else
            fail(
                "usage: bench_enveloped_reader [--runs N] [--slice SECONDS] [--blocks 1,64,0] [--recipients "
                "N]");
        ++i;
    }
    Bytes content(4096);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>(i * 31);
    const Check check{recipients, content.size()};

    std::printf("%-5s %8s %8s | %12s %8s %12s | %12s %8s\n", "form", "bytes", "block", "ours ns/B", "x whole",
                "ns/block", "openssl ns/B", "x whole");
    for (bool ber : {false, true}) {
        const Bytes m = message(recipients, content, ber);
        const double bytes = static_cast<double>(m.size());
        auto figure = [&](auto read, size_t block) {
            const size_t b = block ? block : m.size();
            return perCall([&] { read(m, b, check); }, runs, slice) / bytes * 1e9;
        };
        const double oursWhole = figure(readOurs, 0);
        const double opensslWhole = figure(readOpenssl, 0);
        for (size_t block : blocks) {
            const double ours = block ? figure(readOurs, block) : oursWhole;
            const double openssl = block ? figure(readOpenssl, block) : opensslWhole;
            const double blockBytes = static_cast<double>(block ? block : m.size());
            std::printf("%-5s %8zu %8s | %12.2f %8.2f %12.0f | %12.2f %8.2f\n", ber ? "BER" : "DER", m.size(),
                        block ? std::to_string(block).c_str() : "whole", ours, ours / oursWhole,
                        ours * blockBytes, openssl, openssl / opensslWhole);
            std::fflush(stdout);
        }
    }
    return 0;
}
