import { Agent, Logger } from './agent';
import { Player } from './player';
import { errorText } from './utils';
import { ImagePlayer, VideoPlayer } from './views';

// The agent listens on the loopback interface. When the agent itself serves
// this page, its origin is that same agent (also when it is reached from
// another machine), so the page talks to its own origin.
const LOOPBACK_AGENT_URL = 'http://localhost:9999';

function agentUrl(): string {
  const { protocol, origin } = window.location;
  return protocol === 'http:' || protocol === 'https:' ? origin : LOOPBACK_AGENT_URL;
}

function main(): void {
  const url = agentUrl();
  if (!url) throw new Error('Agent url is required.');
  const container = document.getElementById('ad');
  if (!container) throw new Error('Ad container not found.');
  const agent = new Agent(url);
  const player = new Player({
    agent,
    logger: new Logger(agent),
    container,
    video: new VideoPlayer(container),
    image: new ImagePlayer(container),
  });
  player.start();
}

try {
  main();
} catch (err) {
  console.error(errorText(err));
}
