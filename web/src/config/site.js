// Deployment settings of the build: the service's public website and the maker's own domains.
// A build for another deployment sets VITE_WEBSITE_ROOT and VITE_MAKER_DOMAINS (comma-separated);
// the default website matches the native build's default website host.

const env = import.meta.env ?? {};

export const WEBSITE_ROOT = (env.VITE_WEBSITE_ROOT || 'https://tidemark.example').replace(/\/+$/, '');

export const MAKER_DOMAINS = Object.freeze(
    (env.VITE_MAKER_DOMAINS || 'tidemark.example,tidemark-cdn.example')
        .split(',')
        .map((name) => name.trim())
        .filter((name) => name !== ''));

export const TERMS_URL = `${WEBSITE_ROOT}/terms`;
export const PRIVACY_URL = `${WEBSITE_ROOT}/privacy`;
