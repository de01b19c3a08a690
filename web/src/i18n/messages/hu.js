// Until this locale is translated it shows the English texts.
export {default} from './en.js';
