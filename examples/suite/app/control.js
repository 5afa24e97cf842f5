// The hub's side of the local control server: an MCP server with three tools that work on the
// suite's windows. Messages come in through orvaneDesktop.control.onRequest.
'use strict';

(function () {
  const control = window.orvaneDesktop.control;
  const windows = window.orvaneDesktop.windows;
  const info = document.getElementById('control-info');
  const log = document.getElementById('control-log');
  const KNOWN_VERSIONS = ['2025-11-25', '2025-06-18', '2025-03-26', '2024-11-05'];

  const TOOLS = [
    {
      name: 'list_windows',
      description: 'Lists the open windows of the suite: the hub and every app window.',
      inputSchema: {type: 'object', properties: {}},
    },
    {
      name: 'open_app',
      description: 'Opens an app of the suite in a new window.',
      inputSchema: {
        type: 'object',
        properties: {app: {type: 'string', enum: ['draw', 'sketch'], description: 'The app id'}},
        required: ['app'],
      },
    },
    {
      name: 'focus_window',
      description: 'Brings a window of the suite to the front.',
      inputSchema: {
        type: 'object',
        properties: {id: {type: 'string', description: 'The window id from list_windows'}},
        required: ['id'],
      },
    },
  ];

  function note(text) {
    const item = document.createElement('li');
    item.textContent = `${new Date().toLocaleTimeString()} ${text}`;
    log.prepend(item);
    while (log.children.length > 20) log.lastChild.remove();
  }

  function text(value) {
    return {content: [{type: 'text', text: JSON.stringify(value)}]};
  }

  async function callTool(name, args) {
    switch (name) {
      case 'list_windows':
        return text(await windows.list());
      case 'open_app':
        return text(await windows.open({app: String(args.app || '')}));
      case 'focus_window':
        await windows.focus(String(args.id || ''));
        return text({focused: String(args.id || '')});
      default:
        throw new Error('unknown tool ' + name);
    }
  }

  async function answer(message) {
    const params = message.params || {};
    switch (message.method) {
      case 'initialize': {
        const asked = params.protocolVersion;
        return {
          protocolVersion: KNOWN_VERSIONS.includes(asked) ? asked : KNOWN_VERSIONS[0],
          capabilities: {tools: {}},
          serverInfo: {name: 'tessaly-suite-hub', version: '1.0.0'},
        };
      }
      case 'ping':
        return {};
      case 'tools/list':
        return {tools: TOOLS};
      case 'tools/call':
        try {
          return await callTool(params.name, params.arguments || {});
        } catch (e) {
          // A tool that fails says so in its result; the call itself succeeded.
          return {content: [{type: 'text', text: e.message}], isError: true};
        }
      default:
        return undefined;
    }
  }

  control.onRequest(async (message, caller, reply) => {
    note(`${caller.id}: ${message.method || 'response'}`);
    const isRequest = 'id' in message && 'method' in message;
    const result = await answer(message);
    if (!isRequest) return reply(null);
    if (result === undefined) {
      return reply({jsonrpc: '2.0', id: message.id,
                    error: {code: -32601, message: 'Method not found: ' + message.method}});
    }
    reply({jsonrpc: '2.0', id: message.id, result});
  });

  function show(server) {
    if (!server.running) {
      info.textContent = 'Not running.';
      return;
    }
    const endpoint = server.url.replace(/\/mcp$/, '/control');
    info.textContent =
        `MCP endpoint: ${server.url}\nToken: ${server.token}\n\nTry it:\n` +
        `curl -s ${endpoint} -H 'Authorization: Bearer ${server.token}' ` +
        `-H 'Content-Type: application/json' ` +
        `-d '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_windows"}}'`;
  }

  async function act(command) {
    try {
      await command();
      show(await control.server());
    } catch (e) {
      info.textContent = 'Control server: ' + e.message;
    }
  }

  document.getElementById('control-start').onclick = () => act(() => control.start());
  document.getElementById('control-stop').onclick = () => act(() => control.stop());
  document.getElementById('control-token').onclick = () => act(() => control.newToken());
  act(async () => {});
})();
