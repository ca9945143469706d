/* TLS signing against the simulator's key store, and against a scripted co-processor for the
 * answers a good one never gives. */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include <coproc_testing.h>
#include <tizo.h>
#include <tizo_test.h>

#include "tls_crypto_i.h"

namespace {

// Runs inside tizo_test_run. The rig goes first, since the service needs its channel to the
// co-processor; the heap mark comes after start-up, so the service's lasting allocations lie
// before it.
TlsCrypto* start_service(CoprocRig* rig, const CoprocRigOptions& options) {
    coproc_rig_start(rig, options);
    TizoThread* thread = tizo_thread_alloc_service("TlsCryptoSrv", 3072, tls_crypto_srv, nullptr);
    tizo_thread_set_appid(thread, "tls_crypto");
    tizo_thread_start(thread);
    TlsCrypto* opened = static_cast<TlsCrypto*>(tizo_record_open("tls_crypto"));
    tizo_test_heap_mark();
    return opened;
}

/* A co-processor end of channel 7 whose answers the test writes. */
struct Script {
    CoprocSim* sim = nullptr;
    // Grows on the simulator's side while a test runs; read the count through request_count then.
    std::vector<TlsCryptoRequest> requests;
    // Left empty, the script notes requests and stays silent, which is how the time-out is tested.
    std::function<void(Script*, const TlsCryptoRequest&)> answer;
};
// The set-up lambda in scripted captures nothing and finds its script here, so only one script can
// be in use at a time.
Script* g_script = nullptr;

void script_receive(void* service, const uint8_t* data, size_t size) {
    Script* s = static_cast<Script*>(service);
    ASSERT_EQ(size, sizeof(TlsCryptoRequest));
    TlsCryptoRequest request;
    memcpy(&request, data, sizeof(request));
    // Noted before answering, so an answer that looks at requests.size() counts the current
    // request too.
    s->requests.push_back(request);
    if(s->answer) s->answer(s, request);
}

const CoprocSimServiceDescriptor kScriptDescriptor = {
    "script", IntercomChannelIdTlsCrypto, nullptr, nullptr, nullptr, nullptr, script_receive, nullptr, nullptr};

// Sends a full-size response in which each byte not set below holds the fill, so a test can tell
// by one byte which answer was taken. The length is not checked, which lets tests claim more than
// a field holds.
void respond(Script* s, uint8_t type, uint8_t status, uint16_t id, uint32_t length, uint8_t fill = 0xCD) {
    TlsCryptoResponse response;
    memset(&response, fill, sizeof(response));
    response.type = type;
    response.status = status;
    response.id = id;
    if(type == TlsCryptoRequestTypeGetCertificate) {
        response.certificate.length = length;
    } else {
        response.signature.length = length;
    }
    coproc_sim_send(s->sim, IntercomChannelIdTlsCrypto, &response, sizeof(response));
}

// Only prepares the options; the service is added when coproc_rig_start runs the set-up. The
// script must outlive the rig, which keeps a pointer to it.
CoprocRigOptions scripted(Script* script) {
    g_script = script;
    CoprocRigOptions options;
    options.setup = [](CoprocSim* sim) {
        g_script->sim = sim;
        coproc_sim_add_service(sim, &kScriptDescriptor, g_script);
    };
    return options;
}

size_t request_count(CoprocRig* rig, Script* script) {
    size_t n = 0;
    // Counted with the simulator held, because script_receive may be appending to the vector at
    // the same time.
    coproc_rig_with_sim(rig, [&](CoprocSim*) { n = script->requests.size(); });
    return n;
}

// Lives on the test's stack, so the test has to wait for done before it leaves. The signing thread
// sets done last, when status and returned_at are already written.
struct Caller {
    TlsCrypto* crypto;
    TlsCryptoStatus status = TlsCryptoStatusOk;
    uint32_t returned_at = 0;
    bool done = false;
};

TizoThread* sign_on_thread(Caller* caller) {
    TizoThread* thread = tizo_thread_alloc_ex(
        "Signer", 4096,
        [](void* context) -> int32_t {
            Caller* c = static_cast<Caller*>(context);
            uint8_t digest[32] = {1};
            TlsCryptoSignature signature;
            c->status = tls_crypto_sign(c->crypto, TlsCryptoKeyIdDevice, digest, sizeof(digest), &signature);
            // Taken on the signing thread, so the test's own polling does not add to the measured
            // time.
            c->returned_at = tizo_get_tick();
            c->done = true;
            return 0;
        },
        caller);
    /* Gone with its thread: the callers only wait for done. */
    tizo_thread_set_state_callback(thread, [](TizoThread* t, TizoThreadState state, void*) {
        if(state == TizoThreadStateStopped) tizo_thread_free(t);
    });
    tizo_thread_start(thread);
    // The thread frees itself once stopped, so this pointer may be stale at once; the callers here
    // ignore it.
    return thread;
}

} // namespace

TEST(TlsCrypto, SignaturesVerifyWithTheCertificatesOfTheKeyStore) {
    CoprocRig rig;
    std::vector<uint8_t> certificates[2];
    std::vector<uint8_t> signatures[2];
    uint8_t digest[32];
    const char* text = "handshake transcript";
    // The last argument 0 selects SHA-256 rather than SHA-224, matching the 32-byte digest and the
    // MBEDTLS_MD_SHA256 used to verify.
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(text), strlen(text), digest, 0);
    TizoTestResult r = tizo_test_run([&] {
        TlsCrypto* crypto = start_service(&rig, {});
        // The index is the key id: 0 is the intermediate key, 1 the device key. The same digest is
        // signed with both, so the signatures differ by key and not by message.
        for(int key = 0; key < 2; key++) {
            TlsCryptoCertificate certificate;
            ASSERT_EQ(tls_crypto_get_certificate(crypto, (TlsCryptoKeyId)key, &certificate), TlsCryptoStatusOk);
            certificates[key].assign(certificate.bytes, certificate.bytes + certificate.length);
            TlsCryptoSignature signature;
            ASSERT_EQ(tls_crypto_sign(crypto, (TlsCryptoKeyId)key, digest, sizeof(digest), &signature), TlsCryptoStatusOk);
            signatures[key].assign(signature.bytes, signature.bytes + signature.length);
        }
        // The longest message allowed, 800 bytes; 801 is refused in a later test. Only the status
        // is checked here.
        uint8_t longest[TLS_CRYPTO_MESSAGE_SIZE] = {7};
        TlsCryptoSignature signature;
        EXPECT_EQ(tls_crypto_sign(crypto, TlsCryptoKeyIdDevice, longest, sizeof(longest), &signature), TlsCryptoStatusOk);
    });
    ASSERT_TRUE(r.finished) << r.log;
    // Certificates and signatures were copied into vectors, so they can be checked with the
    // service and the co-processor gone.
    coproc_rig_free(&rig);

    mbedtls_x509_crt intermediate, device;
    mbedtls_x509_crt_init(&intermediate);
    mbedtls_x509_crt_init(&device);
    ASSERT_EQ(mbedtls_x509_crt_parse_der(&intermediate, certificates[0].data(), certificates[0].size()), 0);
    ASSERT_EQ(mbedtls_x509_crt_parse_der(&device, certificates[1].data(), certificates[1].size()), 0);
    uint32_t flags = 0;
    // The intermediate certificate serves as the trusted one, which proves that the device
    // certificate was issued by it.
    EXPECT_EQ(mbedtls_x509_crt_verify(&device, &intermediate, nullptr, nullptr, &flags, nullptr, nullptr), 0) << flags;
    EXPECT_EQ(mbedtls_pk_verify(&device.pk, MBEDTLS_MD_SHA256, digest, sizeof(digest), signatures[1].data(), signatures[1].size()), 0);
    EXPECT_EQ(mbedtls_pk_verify(&intermediate.pk, MBEDTLS_MD_SHA256, digest, sizeof(digest), signatures[0].data(), signatures[0].size()), 0);
    // The counter-check: without it, a key store that signed with one key for both ids might go
    // unnoticed.
    EXPECT_NE(mbedtls_pk_verify(&intermediate.pk, MBEDTLS_MD_SHA256, digest, sizeof(digest), signatures[1].data(), signatures[1].size()), 0)
        << "each key signs for itself";
    mbedtls_x509_crt_free(&intermediate);
    mbedtls_x509_crt_free(&device);
}

TEST(TlsCrypto, TheKeyStoreKeepsItsKeysAcrossRestarts) {
    std::string dir = ::testing::TempDir() + "tls_crypto_state";
    // Leftovers of an earlier run would hide whether the first pass creates its keys itself.
    std::filesystem::remove_all(dir);
    std::vector<uint8_t> first, second;
    // Each pass has a rig of its own, so the state directory is all that connects them. Equal
    // certificates in the end mean the identity was read back, not made again.
    for(std::vector<uint8_t>* out : {&first, &second}) {
        CoprocRig rig;
        CoprocRigOptions options;
        options.state_dir = dir;
        TizoTestResult r = tizo_test_run([&] {
            TlsCrypto* crypto = start_service(&rig, options);
            TlsCryptoCertificate certificate;
            ASSERT_EQ(tls_crypto_get_certificate(crypto, TlsCryptoKeyIdDevice, &certificate), TlsCryptoStatusOk);
            out->assign(certificate.bytes, certificate.bytes + certificate.length);
        });
        ASSERT_TRUE(r.finished) << r.log;
        coproc_rig_free(&rig);
    }
    // Two empty results would be equal as well.
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, second);
}

TEST(TlsCrypto, MessageLengthsAndKeysOutsideTheirRangesStopTheCaller) {
    struct Case {
        int key;
        // One step outside each limit: below 1 byte, above 800 bytes, and past the last key id, 1.
        // The 900-byte buffer covers the 801 bytes, so only the check can stop that call.
        size_t length;
    } cases[] = {{TlsCryptoKeyIdDevice, 0}, {TlsCryptoKeyIdDevice, 801}, {2, 32}};
    for(const Case& c : cases) {
        TizoTestResult r = tizo_test_run([&] {
            // Not a real instance. The arguments have to be checked before it is used; otherwise
            // the crash would not carry the message expected below.
            TlsCrypto* fake = reinterpret_cast<TlsCrypto*>(16);
            static uint8_t message[900];
            TlsCryptoSignature signature;
            tls_crypto_sign(fake, (TlsCryptoKeyId)c.key, message, c.length, &signature);
        });
        EXPECT_TRUE(r.crashed) << c.key << " " << c.length;
        EXPECT_EQ(r.crash_message, "tizo_check failed");
    }
}

TEST(TlsCrypto, OnlyTheAnswerWithTheRequestsTypeAndIdCounts) {
    Script script;
    script.answer = [](Script* s, const TlsCryptoRequest& request) {
        // Four answers to one request: one of the wrong size, one with the next id, one of the
        // other type, and the right one. Each of the last three has its own fill.
        std::vector<uint8_t> short_one(100, 0);
        coproc_sim_send(s->sim, IntercomChannelIdTlsCrypto, short_one.data(), short_one.size());
        respond(s, request.type, 0, (uint16_t)(request.id + 1), 4, 0x11);
        respond(s, TlsCryptoRequestTypeGetCertificate, 0, request.id, 4, 0x22);
        respond(s, request.type, 0, request.id, 4, 0x33);
    };
    CoprocRig rig;
    TizoTestResult r = tizo_test_run([&] {
        TlsCrypto* crypto = start_service(&rig, scripted(&script));
        uint8_t digest[32] = {};
        TlsCryptoSignature signature = {};
        EXPECT_EQ(tls_crypto_sign(crypto, TlsCryptoKeyIdDevice, digest, sizeof(digest), &signature), TlsCryptoStatusOk);
        EXPECT_EQ(signature.length, 4u);
        // 0x33 is the fill of the fourth answer, so the three before it were passed over.
        EXPECT_EQ(signature.bytes[0], 0x33);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Dropping a response of 100 bytes"), std::string::npos);
    // The first request has id 0, so the answer with the next id carries 1; the other dropped one
    // has the right id 0 but type 0, a certificate.
    EXPECT_NE(r.log.find("Late answer (type 1, id 1) to a request no longer waiting dropped"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Late answer (type 0, id 0) to a request no longer waiting dropped"), std::string::npos) << r.log;
    coproc_rig_free(&rig);
}

/* The key store's answers late (after the request gave up) or twice: what comes after is dropped
 * with a line by the next request's wait, and each signature is the answer to its own request,
 * verifying for its own digest. */
TEST(TlsCrypto, ALateOrACopiedAnswerOfTheKeyStoreIsNeverTakenForTheNextSignature) {
    struct Case {
        const char* name;
        const char* fault;
        TlsCryptoStatus first;
    } cases[] = {
        {"an answer later than the time-out", "fault delay TlsCrypto 1100", TlsCryptoStatusErrorTimeout},
        {"an answer sent twice", "fault dup TlsCrypto on", TlsCryptoStatusOk},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoprocRig rig;
        std::vector<uint8_t> certificate;
        std::vector<uint8_t> signatures[2];
        uint8_t digests[3][32];
        // Three different digests, 0x40, 0x41 and 0x42 throughout, so a signature handed to the
        // wrong request fails to verify.
        for(int i = 0; i < 3; i++) memset(digests[i], 0x40 + i, sizeof(digests[i]));
        TizoTestResult r = tizo_test_run([&] {
            TlsCrypto* crypto = start_service(&rig, {});
            TlsCryptoCertificate cert;
            // Fetched before the fault is switched on. This takes id 0, so the first signature is
            // id 1, the one named in the expected log line.
            ASSERT_EQ(tls_crypto_get_certificate(crypto, TlsCryptoKeyIdDevice, &cert), TlsCryptoStatusOk);
            certificate.assign(cert.bytes, cert.bytes + cert.length);
            // Looks for "error" only at the start of the reply; a mistyped command would otherwise
            // leave the fault off and the case would test nothing.
            EXPECT_EQ(coproc_rig_control(&rig, c.fault).rfind("error", 0), std::string::npos);
            TlsCryptoSignature signature;
            // A delay of 1100 ms goes past the 1000 ms wait and gives a time-out; a doubled answer
            // succeeds with its first copy.
            EXPECT_EQ(tls_crypto_sign(crypto, TlsCryptoKeyIdDevice, digests[0], 32, &signature), c.first);
            // Both faults are cleared in either case, so the next two requests are answered
            // normally.
            coproc_rig_control(&rig, "fault delay TlsCrypto 0");
            coproc_rig_control(&rig, "fault dup TlsCrypto off");
            for(int i = 1; i < 3; i++) {
                // The late answer arrives about 100 ms after the time-out. Waiting 200 ms puts it
                // in the channel before the next request, which then has to tell it from its own.
                tizo_delay_ms(200);
                ASSERT_EQ(tls_crypto_sign(crypto, TlsCryptoKeyIdDevice, digests[i], 32, &signature), TlsCryptoStatusOk);
                signatures[i - 1].assign(signature.bytes, signature.bytes + signature.length);
            }
        });
        ASSERT_TRUE(r.finished) << r.log;
        coproc_rig_free(&rig);
        EXPECT_NE(r.log.find("Late answer (type 1, id 1)"), std::string::npos) << r.log;
        mbedtls_x509_crt device;
        mbedtls_x509_crt_init(&device);
        ASSERT_EQ(mbedtls_x509_crt_parse_der(&device, certificate.data(), certificate.size()), 0);
        // Starts at 1, since the signature of digest 0 was not kept: in the late case there is
        // none. Signature i - 1 belongs to digest i.
        for(int i = 1; i < 3; i++) {
            EXPECT_EQ(mbedtls_pk_verify(&device.pk, MBEDTLS_MD_SHA256, digests[i], 32, signatures[i - 1].data(),
                          signatures[i - 1].size()),
                0)
                << "signature " << i << " is for its own digest";
        }
        mbedtls_x509_crt_free(&device);
    }
}

TEST(TlsCrypto, RequestIdsCountUpAndWrap) {
    Script script;
    // Answers at once with the request's own type and id, so each call succeeds and only the ids
    // matter.
    script.answer = [](Script* s, const TlsCryptoRequest& request) { respond(s, request.type, 0, request.id, 10); };
    CoprocRig rig;
    TizoTestResult r = tizo_test_run([&] {
        TlsCrypto* crypto = start_service(&rig, scripted(&script));
        TlsCryptoCertificate certificate;
        EXPECT_EQ(tls_crypto_get_certificate(crypto, TlsCryptoKeyIdIntermediate, &certificate), TlsCryptoStatusOk);
        EXPECT_EQ(tls_crypto_get_certificate(crypto, TlsCryptoKeyIdDevice, &certificate), TlsCryptoStatusOk);
        // Set by hand to reach the end of the 16-bit range without sending some 65000 requests.
        // 65535 is still used, and the next id is 0.
        crypto->current_request_id = 65535;
        EXPECT_EQ(tls_crypto_get_certificate(crypto, TlsCryptoKeyIdDevice, &certificate), TlsCryptoStatusOk);
        EXPECT_EQ(tls_crypto_get_certificate(crypto, TlsCryptoKeyIdDevice, &certificate), TlsCryptoStatusOk);
    });
    ASSERT_TRUE(r.finished) << r.log;
    std::vector<uint16_t> ids;
    for(auto& request : script.requests) ids.push_back(request.id);
    EXPECT_EQ(ids, (std::vector<uint16_t>{0, 1, 65535, 0}));
    EXPECT_EQ(script.requests[0].key_id, TlsCryptoKeyIdIntermediate);
    EXPECT_EQ(script.requests[1].key_id, TlsCryptoKeyIdDevice);
    coproc_rig_free(&rig);
}

TEST(TlsCrypto, ErrorsOfTheCoprocessorAndOversizedLengthsAreFailures) {
    struct Case {
        const char* name;
        uint8_t status;
        uint32_t length;
        TlsCryptoStatus expected;
        // An error status leaves the reported length of 12 as it came, but a length beyond the
        // field is replaced by 0, so a caller never gets a length that would read past the bytes.
        uint32_t expected_length;
    } cases[] = {
        {"co-processor error", 2, 12, TlsCryptoStatusErrorInternal, 12},
        {"signature longer than its field", 0, 81, TlsCryptoStatusErrorInternal, 0},
        {"unknown status", 9, 12, TlsCryptoStatusErrorInternal, 12},
    };
    for(const Case& c : cases) {
        Script script;
        // Static, so that the lambda can reach the case without capturing it; it is set anew
        // before each rig starts.
        static const Case* current;
        current = &c;
        script.answer = [](Script* s, const TlsCryptoRequest& request) {
            respond(s, request.type, current->status, request.id, current->length, 0x44);
        };
        CoprocRig rig;
        TizoTestResult r = tizo_test_run([&] {
            TlsCrypto* crypto = start_service(&rig, scripted(&script));
            uint8_t digest[32] = {};
            TlsCryptoSignature signature = {};
            EXPECT_EQ(tls_crypto_sign(crypto, TlsCryptoKeyIdDevice, digest, sizeof(digest), &signature), c.expected) << c.name;
            EXPECT_EQ(signature.length, c.expected_length) << c.name;
            // The bytes are copied even when the call fails, so a caller has to go by the status
            // and not by the contents.
            EXPECT_EQ(signature.bytes[0], 0x44) << c.name;
        });
        EXPECT_TRUE(r.finished) << r.log;
        EXPECT_NE(r.log.find("SignMessage (0) failed with error: "), std::string::npos) << c.name << r.log;
        coproc_rig_free(&rig);
    }

    Script script;
    // The same limit for certificates: 801 is one byte more than the field of 800 holds.
    script.answer = [](Script* s, const TlsCryptoRequest& request) { respond(s, request.type, 0, request.id, 801); };
    CoprocRig rig;
    TizoTestResult r = tizo_test_run([&] {
        TlsCrypto* crypto = start_service(&rig, scripted(&script));
        TlsCryptoCertificate certificate = {};
        EXPECT_EQ(tls_crypto_get_certificate(crypto, TlsCryptoKeyIdDevice, &certificate), TlsCryptoStatusErrorInternal);
        EXPECT_EQ(certificate.length, 0u);
    });
    EXPECT_TRUE(r.finished) << r.log;
    coproc_rig_free(&rig);
}

// The script has no answer function, so the request is received but never replied to.
TEST(TlsCrypto, ASilentCoprocessorTimesOut) {
    Script script;
    CoprocRig rig;
    TizoTestResult r = tizo_test_run([&] {
        TlsCrypto* crypto = start_service(&rig, scripted(&script));
        uint32_t start = tizo_get_tick();
        Caller caller{crypto};
        sign_on_thread(&caller);
        ASSERT_TRUE(coproc_rig_wait_until([&] { return caller.done; }, 5000));
        EXPECT_EQ(caller.status, TlsCryptoStatusErrorTimeout);
        // One tick is taken as one millisecond: the call must return after 1000 ms, give or take
        // 20.
        EXPECT_NEAR(caller.returned_at - start, 1000, 20);
        // One request only, so a time-out is not followed by a second attempt.
        EXPECT_EQ(request_count(&rig, &script), 1u);
    });
    EXPECT_TRUE(r.finished) << r.log;
    coproc_rig_free(&rig);
}

namespace {

// Made on the heap, as it has to outlast answer_later by up to 1200 ms; the callback that sends it
// also deletes it.
struct Delayed {
    Script* script;
    uint8_t type;
    uint16_t id;
};

void answer_later(Script* s, const TlsCryptoRequest& request) {
    /* A stray answer first, then the right one: each within 1000 ms of the last, so the request
     * holds the service for 1200 ms in all. */
    Delayed* wrong = new Delayed{s, request.type, (uint16_t)(request.id + 100)};
    // The stray answer's id is 100 off and is dropped, but it restarts the wait: the right one at
    // 1200 ms is taken although it comes later than 1000 ms after the request.
    Delayed* right = new Delayed{s, request.type, request.id};
    auto fire = [](void* context) {
        Delayed* d = static_cast<Delayed*>(context);
        respond(d->script, d->type, 0, d->id, 8);
        delete d;
    };
    coproc_sim_after(s->sim, 600, fire, wrong);
    coproc_sim_after(s->sim, 1200, fire, right);
}

} // namespace

TEST(TlsCrypto, WhileTheServiceIsBusyAThirdCallerIsRefusedWithoutARequest) {
    Script script;
    script.answer = answer_later;
    CoprocRig rig;
    TizoTestResult r = tizo_test_run([&] {
        TlsCrypto* crypto = start_service(&rig, scripted(&script));
        uint32_t start = tizo_get_tick();
        Caller callers[3] = {{crypto}, {crypto}, {crypto}};
        // Started in order, and the expectations rely on it: the first is served, the second waits
        // its turn, and the third finds no room.
        for(Caller& c : callers) sign_on_thread(&c);
        ASSERT_TRUE(coproc_rig_wait_until([&] { return callers[0].done && callers[1].done && callers[2].done; }, 5000));
        EXPECT_EQ(callers[0].status, TlsCryptoStatusOk);
        EXPECT_NEAR(callers[0].returned_at - start, 1200, 20);
        EXPECT_EQ(callers[1].status, TlsCryptoStatusOk) << "queued while the first was served";
        // Served from 1200 to 2400 ms. Its time in the queue does not count towards the 1000 ms
        // limit, and the tolerance is doubled because two exchanges add up.
        EXPECT_NEAR(callers[1].returned_at - start, 2400, 40);
        EXPECT_EQ(callers[2].status, TlsCryptoStatusErrorTimeout);
        // Gives up after 1000 ms, before the first caller is finished at 1200 ms; its request
        // never reaches the co-processor, hence the count of 2.
        EXPECT_NEAR(callers[2].returned_at - start, 1000, 20);
        EXPECT_EQ(request_count(&rig, &script), 2u);
    });
    EXPECT_TRUE(r.finished) << r.log;
    coproc_rig_free(&rig);
}

TEST(TlsCrypto, TheStressCommandReportsFailuresAndTheRecoveryAndStopsOnCtrlC) {
    Script script;
    script.answer = [](Script* s, const TlsCryptoRequest& request) {
        // The current request is already counted, so requests 1 to 3 stay unanswered and time out,
        // and the fourth is the first to succeed.
        if(s->requests.size() > 3) respond(s, request.type, 0, request.id, 70);
    };
    CoprocRig rig;
    std::string output;
    TizoTestResult r = tizo_test_run([&] {
        // The returned instance is not needed, since the command is given only its pipe and
        // arguments.
        start_service(&rig, scripted(&script));
        PipeSideBundle pipe = pipe_alloc(1024, 1);
        struct Command {
            PipeSide* side;
            bool done = false;
        } command{pipe.bobs_side};
        TizoThread* thread = tizo_thread_alloc_ex(
            "tls_crypto_test", 4096,
            [](void* context) -> int32_t {
                Command* c = static_cast<Command*>(context);
                // The command's printed output goes into the pipe, where the test reads it from
                // the other side.
                pipe_install_as_stdio(c->side);
                TizoString* args = tizo_string_alloc();
                cli_command_tls_crypto_test(c->side, args, nullptr);
                tizo_string_free(args);
                c->done = true;
                return 0;
            },
            &command);
        tizo_thread_start(thread);
        // Eight requests are three failures and several successes, enough to show that successes
        // after the recovery print nothing. The three time-outs take about 3 s of the 10 allowed.
        ASSERT_TRUE(coproc_rig_wait_until([&] { return request_count(&rig, &script) >= 8; }, 10000));
        // Byte 3 is what a terminal sends for Ctrl+C.
        char etx = 3;
        pipe_send(pipe.alices_side, &etx, 1);
        ASSERT_TRUE(coproc_rig_wait_until([&] { return command.done; }, 3000));
        char buffer[512];
        // Asks only for what is already there, at most 512 bytes a turn, so the read does not wait
        // for more; the loop ends when nothing is left.
        while(size_t n = std::min(pipe_bytes_available(pipe.alices_side), sizeof(buffer))) {
            pipe_receive(pipe.alices_side, buffer, n);
            output.append(buffer, n);
        }
        // The flag done is set shortly before the thread really ends, so it is joined before the
        // thread and both pipe sides are freed.
        tizo_thread_join(thread);
        tizo_thread_free(thread);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
    EXPECT_TRUE(r.finished) << r.log;
    std::string failed = "\033[31mFailed to sign data\r\n\033[0m";
    // Three failure lines and then a single recovery line with their number; anything printed for
    // a plain success would break the comparison.
    EXPECT_EQ(output, failed + failed + failed + "\033[32mRecovered after 3 errors\r\n\033[0m");
    coproc_rig_free(&rig);
}
