#pragma once
// AMQP 0-9-1 carries exchange and queue names, routing keys and the content type as short
// strings: at most 255 bytes. The broker library refuses a longer one only while it encodes,
// which would break the connection for everyone; so every such text is held to this bound
// before it reaches the wire, wherever it comes from (a client's request, a key, a name).
constexpr int kAmqpShortStringMaxBytes = 255;
