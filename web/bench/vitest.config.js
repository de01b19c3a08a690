// The benchmarks of bench/ (scripts/bench-nodes), kept out of the test run.
import {mergeConfig} from 'vite';

import base from '../vite.config.js';

const config = mergeConfig(base, {test: {testTimeout: 600_000}});
config.test.include = ['bench/**/*.bench.js'];
export default config;
