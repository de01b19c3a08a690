export * from './commands.js';
export * from './facilities.js';
export {invoke, listen} from './ipc.js';
