#include "page_script.hpp"

#include "json_text.hpp"

namespace tarvel::host::detail {
namespace {

// Answers arrive as the envelope text {"ok":true,"value":V} or {"ok":false,"error":E}: a text keeps the
// members of V in their order, which a structured reply would not.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarvel;
  if (!channel || window.__TARVEL__) return;
  const post = channel.postMessage.bind(channel);
  const callbacks = new Map();
  let nextId = 1;

  function invoke(name, args) {
    const command = String(name);
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(error);
    }
    const sent = post({ cmd: command, id: nextId++, args: text });
    // The native side answers every call through the rejection's message: no script value crosses.
    return sent.then(undefined, (carrier) => carrier.message).then((answer) => {
      let envelope;
      try {
        envelope = JSON.parse(answer);
      } catch (error) {
        throw 'Command ' + command + ' gave an answer that is not JSON';
      }
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    });
  }

  function listen(event, callback) {
    if (typeof callback !== 'function') return Promise.reject('listen needs a callback function');
    const handler = nextId++;
    callbacks.set(handler, callback);
    const args = { event: String(event), handler };
    return invoke('plugin:event|listen', args).then(() => {
      let active = true;
      return () => {
        if (!active) return Promise.resolve();
        active = false;
        callbacks.delete(handler);
        return invoke('plugin:event|unlisten', args).then(() => undefined, () => undefined);
      };
    }, (error) => {
      callbacks.delete(handler);
      throw error;
    });
  }

  function dispatch(handlers, payloadText) {
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (error) {
      console.error('event payload is not JSON', error);
      return;
    }
    for (const handler of handlers) {
      const callback = callbacks.get(handler);
      if (!callback) continue;
      try {
        callback(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  const fixed = { configurable: false, enumerable: false, writable: false };
  Object.defineProperty(window, '__TARVEL__', { ...fixed, value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__TARVEL_IPC__', { ...fixed, value: Object.freeze({ dispatch }) });
})();
)JS";

}  // namespace

std::string_view injected_script() {
  return kScript;
}

std::string event_script(std::span<const std::uint64_t> handlers, std::string_view payload_json) {
  std::string script = "window.__TARVEL_IPC__ && window.__TARVEL_IPC__.dispatch([";
  bool first = true;
  for (const auto handler : handlers) {
    if (!first) script += ',';
    first = false;
    script += std::to_string(handler);
  }
  script += "], ";
  script += json_quote(payload_json);
  script += ");";
  return script;
}

}  // namespace tarvel::host::detail
