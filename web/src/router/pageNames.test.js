// The page components carry the names their routes know them by. These load the pages' whole
// code, which the route guard's own tests leave out.
import {describe, expect, it} from 'vitest';

import {routes} from './index.js';

describe('page components', () => {
  // [route, the component's own name]
  it.each([
    ['home', 'index'],
    ['settings', 'settings'],
    ['announcements', 'announcements'],
  ])('the page of route %s is the component %s', async (route, name) => {
    const page = await routes.find((entry) => entry.name === route).component();
    expect(page.default.name).toBe(name);
  }, 60_000);
});
