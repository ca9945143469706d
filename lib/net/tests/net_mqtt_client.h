/*
 * Drives a client connection from a test thread while a poll thread runs its events, and keeps a
 * history that the test can query. The handler turns protocol events into short strings such as
 * "open:0" or "cmd:9:1:2" and copies received messages, under a mutex shared with the querying
 * methods. A test calls connect first, since that creates the poll thread on_thread needs, then
 * acts on the connection through on_thread and checks the outcome by the recorded strings.
 */
#pragma once
// Our MQTT client on its own manager and poll thread, recording what it saw, for the tests
// against a broker.

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net_test_support.h"

struct Msg {
    std::string topic, payload, props;
    int qos;
};

// Walks the properties by offset until mg_mqtt_next_prop returns 0, keeping packet order and
// skipping other identifiers. An expiry of 60 followed by response topic "rt" gives "E=60;R=rt;".
inline std::string props_text(struct mg_mqtt_message* mm) {
    std::string out;
    struct mg_mqtt_prop p;
    for(size_t ofs = mg_mqtt_next_prop(mm, &p, 0); ofs > 0; ofs = mg_mqtt_next_prop(mm, &p, ofs)) {
        std::string val(p.val.buf == nullptr ? "" : std::string(p.val.buf, p.val.len));
        if(p.id == MQTT_PROP_MESSAGE_EXPIRY_INTERVAL) out += "E=" + std::to_string(p.iv) + ";";
        if(p.id == MQTT_PROP_RESPONSE_TOPIC) out += "R=" + val + ";";
        if(p.id == MQTT_PROP_CORRELATION_DATA) out += "D=" + val + ";";
        if(p.id == MQTT_PROP_USER_PROPERTY) out += "P=" + std::string(p.key.buf, p.key.len) + ":" + val + ";";
    }
    return out;
}

// Our client on its own manager and poll thread, with what it saw.
struct Client {
    struct mg_mgr mgr;
    // Guards events and msgs, which the poll thread appends to; a test reading them directly must
    // hold it too.
    std::mutex lock;
    std::vector<std::string> events;
    std::vector<Msg> msgs;
    struct mg_connection* c = nullptr;
    const struct mg_tls_opts* tls = nullptr;  // TLS started on MG_EV_CONNECT when set
    std::unique_ptr<PollThread> poller;

    Client() {
        mg_mgr_init(&mgr);
    }
    ~Client() {
        // The poll thread has to end before the manager it polls is freed.
        poller.reset();
        mg_mgr_free(&mgr);
    }

    static void handler(struct mg_connection* c, int ev, void* ev_data) {
        Client* self = static_cast<Client*>(c->fn_data);
        // Done before the lock is taken: an event raised inside mg_tls_init would re-enter this
        // handler, and std::mutex is not recursive.
        if(ev == MG_EV_CONNECT && self->tls != nullptr) mg_tls_init(c, self->tls);
        std::lock_guard<std::mutex> g(self->lock);
        if(ev == MG_EV_MQTT_OPEN) self->events.push_back("open:" + std::to_string(*static_cast<int*>(ev_data)));
        if(ev == MG_EV_MQTT_CMD) {
            struct mg_mqtt_message* mm = static_cast<struct mg_mqtt_message*>(ev_data);
            // A PUBLISH is left out here because MG_EV_MQTT_MSG records it in msgs.
            if(mm->cmd != MQTT_CMD_PUBLISH) {
                std::string e = "cmd:" + std::to_string(mm->cmd) + ":" + std::to_string(mm->id);
                // The last byte is the reason code of the last filter, so a grant of QoS 2 for
                // identifier 1 reads "cmd:9:1:2".
                if(mm->cmd == MQTT_CMD_SUBACK) e += ":" + std::to_string((uint8_t)mm->data.buf[mm->data.len - 1]);
                // A refusing acknowledgement says why.
                if(mm->cmd >= MQTT_CMD_PUBACK && mm->cmd <= MQTT_CMD_PUBCOMP && mm->ack >= 0x80) e += ":" + std::to_string(mm->ack);
                self->events.push_back(e);
            }
        }
        if(ev == MG_EV_MQTT_MSG) {
            struct mg_mqtt_message* mm = static_cast<struct mg_mqtt_message*>(ev_data);
            self->msgs.push_back({std::string(mm->topic.buf, mm->topic.len), std::string(mm->data.buf, mm->data.len),
                props_text(mm), mm->qos});
        }
        if(ev == MG_EV_MQTT_DROP) self->events.push_back("drop:" + std::to_string(*static_cast<uint32_t*>(ev_data)));
        if(ev == MG_EV_TLS_HS) self->events.push_back("tls");
        if(ev == MG_EV_ERROR) self->events.push_back(std::string("error:") + static_cast<const char*>(ev_data));
        if(ev == MG_EV_CLOSE) {
            self->events.push_back("close");
            self->c = nullptr;
        }
    }

    void connect(const std::string& url, const struct mg_mqtt_opts& opts,
        const std::function<void(struct mg_connection*)>& on_open = nullptr) {
        c = mg_mqtt_connect(&mgr, url.c_str(), &opts, handler, this);
        // Runs on the caller's thread, which is fine only because polling has not started yet.
        if(on_open && c != nullptr) on_open(c);
        poller = std::make_unique<PollThread>(&mgr);
    }
    // Searches the whole history for an exact match, so an event recorded before the call counts
    // as well.
    bool saw(const std::string& e, int seconds = 30) {
        return net_wait_for(
            [&] {
                std::lock_guard<std::mutex> g(lock);
                for(const std::string& s : events) {
                    if(s == e) return true;
                }
                return false;
            },
            seconds);
    }
    // Looks once without waiting. "cmd:4:7" also matches "cmd:4:70", so end the prefix with ":"
    // where that matters.
    bool saw_prefix(const std::string& e) {
        std::lock_guard<std::mutex> g(lock);
        for(const std::string& s : events) {
            if(s.compare(0, e.size(), e) == 0) return true;
        }
        return false;
    }
    size_t msg_count() {
        std::lock_guard<std::mutex> g(lock);
        return msgs.size();
    }
    // Skips fn once the connection has closed, leaving the caller's captured results at their
    // initial values.
    void on_thread(const std::function<void(struct mg_connection*)>& fn) {
        poller->run([&] {
            if(c != nullptr) fn(c);
        });
    }
    // Subscribes on the poll thread; true once the broker's SUBACK (granting qos) is in.
    bool subscribe(const char* topic, uint8_t qos) {
        uint16_t id = 0;
        on_thread([&](struct mg_connection* conn) {
            struct mg_mqtt_opts o;
            memset(&o, 0, sizeof(o));
            o.topic = mg_str(topic);
            o.qos = qos;
            id = mg_mqtt_sub(conn, &o);
        });
        // An identifier of 0 means no request went out. A grant of a different QoS never matches,
        // so it ends as false.
        return id != 0 && saw("cmd:9:" + std::to_string(id) + ":" + std::to_string(qos));
    }
};

// The result points at id without copying it, so the string must outlive its use.
inline struct mg_mqtt_opts connect_opts(const char* id) {
    struct mg_mqtt_opts o;
    memset(&o, 0, sizeof(o));
    o.version = 5;
    o.clean = true;
    o.client_id = mg_str(id);
    return o;
}
