/*
 * Holds the script that gives a page its side of the bridge, and builds the small scripts that
 * deliver events to it. In the page, invoke posts a command with its arguments as JSON text and
 * turns the envelope that comes back into a value or a thrown error. listen stores the callback
 * under a fresh id before it registers that id natively, so an event arriving at once finds it.
 * Events come the other way: event_script names the ids, and dispatch parses the payload once and
 * hands the same value to each callback still stored.
 */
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
    return sent.then(undefined, (carrier) => carrier.message).then(parse).then(
      (envelope) => {
        if (envelope.ok) return envelope.value;
        throw envelope.error;
      },
      (error) => {
        if (error instanceof SyntaxError) throw 'Command ' + command + ' gave an answer that is not JSON';
        throw error;
      });
  }

  // A long answer may hold one array with each element on a line of its own (compact JSON has no other
  // line breaks): it is read a slice of lines at a time, and the page's thread is let go between
  // slices, so a library of tens of megabytes never holds the window's page for the whole text.
  const sliceBytes = 1 << 19;
  const sliceMs = 32;
  const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

  async function parse(answer) {
    if (typeof answer !== 'string' || answer.length <= sliceBytes) return JSON.parse(answer);
    const first = answer.indexOf('\n');
    const last = answer.lastIndexOf('\n');
    if (first < 0 || answer[first - 1] !== '[' || answer[last + 1] !== ']') return JSON.parse(answer);
    // The envelope without the lines, the array holding a mark found again by the reviver.
    const mark = '\u0000lines ' + Math.random();
    let lines = null;
    const envelope = JSON.parse(answer.slice(0, first) + JSON.stringify(mark) + answer.slice(last + 1),
      (key, value) => {
        if (lines === null && Array.isArray(value) && value.length === 1 && value[0] === mark) {
          value.length = 0;
          lines = value;
        }
        return value;
      });
    let at = first + 1;
    let until = performance.now() + sliceMs;
    while (at < last) {
      const cut = Math.min(last, at + sliceBytes);
      const end = cut === last ? last : answer.indexOf('\n', cut);
      const stop = end < 0 || end > last ? last : end;
      // Lines "element," up to the last one, which has no comma.
      const part = answer.slice(at, answer[stop - 1] === ',' ? stop - 1 : stop);
      for (const element of JSON.parse('[' + part + ']')) lines.push(element);
      at = stop + 1;
      if (performance.now() >= until) {
        await nextTask();
        until = performance.now() + sliceMs;
      }
    }
    return envelope;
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

// The script must have run in a page before an event script can have an effect there. A second run
// changes nothing: it returns early when the message channel is missing or __TARVEL__ already
// exists, so the stored callbacks and the id counter survive.
std::string_view injected_script() {
  // The slices in parse rely on the answer's layout: past 524288 characters, an array is read in
  // parts only if the first line break directly follows its opening bracket and the last one
  // directly precedes its closing bracket. Otherwise the whole text is parsed at once.
  return kScript;
}

// For handlers 3 and 7 and the payload {"a":1} the text ends in dispatch([3,7], "{\"a\":1}"); and
// an empty list still makes a valid call, which runs no callback.
std::string event_script(std::span<const std::uint64_t> handlers, std::string_view payload_json) {
  // The guard makes this do nothing in a page where the injected script has not set up its
  // receiver, instead of throwing there.
  std::string script = "window.__TARVEL_IPC__ && window.__TARVEL_IPC__.dispatch([";
  bool first = true;
  for (const auto handler : handlers) {
    if (!first) script += ',';
    first = false;
    script += std::to_string(handler);
  }
  script += "], ";
  // The payload travels as a quoted string, not as script source: dispatch reads it with
  // JSON.parse, so a malformed payload is logged in the page and reaches no callback.
  script += json_quote(payload_json);
  script += ");";
  return script;
}

}  // namespace tarvel::host::detail
